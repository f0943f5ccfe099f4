// DOS's console: text out (CR LF passed on as LF), keys in without echo (an
// extended key as 0, then its scan code) through INT 16h and the idle call,
// the console read as a file (one edited line, echoed, ending in CR LF),
// and the Ctrl-Break check that DOS makes at its calls (INT 23h decides; a
// carry on return ends the program).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/machine.h"

namespace pc {

class Keyboard;

class DosConsole {
  public:
    // `terminate` ends the program with a status (it does not return).
    DosConsole(Machine& machine, Keyboard& keyboard, std::function<void(int)> terminate);

    // Where text goes (without a sink: the process's standard output).
    void set_sink(std::function<void(const char*, size_t)> sink) { sink_ = std::move(sink); }
    // Forgets the keys and the line not yet read, and any CR held back.
    void reset();
    // Forgets the keys and the line not yet read (a program ended).
    void forget_input();

    void write(const uint8_t* data, size_t n);
    // Passes on a CR held back.
    void flush();
    // One byte of console input without echo; waits through the idle call.
    uint8_t read(const Regs& at);
    bool key_waiting();
    // Reading the console as a file: up to `n` bytes of an edited line.
    size_t read_line(const Regs& at, uint8_t* dst, size_t n);
    // Runs INT 23h when a break came.
    void check_break(const Regs& at);

  private:
    void emit(const char* data, size_t n);
    void run_break(const Regs& at);
    bool key_ready();

    Machine& machine_;
    Keyboard& keyboard_;
    std::function<void(int)> terminate_;
    std::function<void(const char*, size_t)> sink_;
    bool pending_cr_ = false;
    std::optional<uint8_t> pending_scan_;  // second half of an extended key
    std::string line_;                     // cooked console input not yet read
};

}  // namespace pc
