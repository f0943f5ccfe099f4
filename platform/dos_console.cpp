#include "platform/dos_console.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/keyboard.h"

namespace pc {

DosConsole::DosConsole(Machine& machine, Keyboard& keyboard, std::function<void(int)> terminate)
    : machine_(machine), keyboard_(keyboard), terminate_(std::move(terminate)) {}

void DosConsole::reset() {
    pending_cr_ = false;
    forget_input();
}

void DosConsole::forget_input() {
    pending_scan_.reset();
    line_.clear();
}

void DosConsole::emit(const char* data, size_t n) {
    if (!n) return;
    if (sink_) {
        sink_(data, n);
    } else {
        std::fwrite(data, 1, n, stdout);
        std::fflush(stdout);
    }
}

// CR LF goes out as LF; a CR is held until the next byte shows what it is.
void DosConsole::write(const uint8_t* data, size_t n) {
    std::string out;
    out.reserve(n + 1);
    for (size_t i = 0; i < n; ++i) {
        char c = char(data[i]);
        if (pending_cr_) {
            pending_cr_ = false;
            if (c != '\n') out += '\r';
        }
        if (c == '\r') {
            pending_cr_ = true;
            continue;
        }
        out += c;
    }
    emit(out.data(), out.size());
}

void DosConsole::flush() {
    if (pending_cr_) {
        pending_cr_ = false;
        emit("\r", 1);
    }
}

void DosConsole::run_break(const Regs& at) {
    Regs b = at;
    b.set_carry(false);
    machine_.software_interrupt(0x23, b);
    if (b.carry()) terminate_(1);
}

void DosConsole::check_break(const Regs& at) {
    if (keyboard_.take_ctrl_break()) run_break(at);
}

bool DosConsole::key_ready() {
    Regs q;
    q.ax = 0x0100;
    machine_.software_interrupt(0x16, q);
    return !(q.flags & kFlagZero);
}

uint8_t DosConsole::read(const Regs& at) {
    if (pending_scan_) {
        uint8_t s = *pending_scan_;
        pending_scan_.reset();
        return s;
    }
    flush();
    Keyboard::KeyWait wait(keyboard_);
    while (!key_ready()) {
        check_break(at);
        if (keyboard_.starved()) throw MachineFault{"waiting for a key that no source can deliver"};
        if (keyboard_.waits_on_host()) {
            machine_.wait_for_host_input();
            continue;
        }
        Regs idle;
        idle.ax = 0x1680;
        machine_.software_interrupt(0x2F, idle);
    }
    Regs q;
    q.ax = 0x0000;
    machine_.software_interrupt(0x16, q);
    if (q.al() == 0) pending_scan_ = q.ah();
    return q.al();
}

bool DosConsole::key_waiting() {
    return pending_scan_.has_value() || key_ready();
}

// One edited line, echoed, ending in CR LF. A closed keyboard is the end of
// the input.
size_t DosConsole::read_line(const Regs& at, uint8_t* dst, size_t n) {
    if (line_.empty()) {
        if (keyboard_.closed()) return 0;
        std::string line;
        for (;;) {
            if (keyboard_.closed()) break;
            uint8_t c = read(at);
            if (c == 0) {
                read(at);  // extended keys do not edit a line
                continue;
            }
            if (c == '\r') break;
            if (c == 0x1B) {
                write(reinterpret_cast<const uint8_t*>("\\\r\n"), 3);
                line.clear();
            } else if (c == '\b') {
                if (!line.empty()) {
                    line.pop_back();
                    write(reinterpret_cast<const uint8_t*>("\b \b"), 3);
                }
            } else {
                line += char(c);
                write(&c, 1);
            }
        }
        write(reinterpret_cast<const uint8_t*>("\r\n"), 2);
        line_ = line + "\r\n";
    }
    size_t k = std::min(n, line_.size());
    std::memcpy(dst, line_.data(), k);
    line_.erase(0, k);
    return k;
}

}  // namespace pc
