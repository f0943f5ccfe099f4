/*
 * Turns key script text into a list of steps and serves INT 16h from that list first and from keys
 * pushed by the host after it. Key reads and polls all go through available(), which calls
 * settle() to pass finished pauses and run due host steps before it looks for a key. Each script
 * wait is measured from last_read_, so script_pos_ and last_read_ together say where the script
 * stands. Code that changes either must call schedule_release() afterwards, because a single
 * scheduler event wakes the idle machine for the next step.
 */
#include "platform/keyboard.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <utility>

#include "platform/message_text.h"

namespace pc {

// --- key codes -------------------------------------------------------------

namespace keys {

// Finds the key by its unshifted character and keeps the given character in the low byte. 'A'
// becomes base 'a', the first key of the row starting at 0x1E, which gives 0x1E41; '!' becomes
// base '1' and gives 0x0221.
uint16_t for_char(char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Scan codes of the US layout, by the key's unshifted character.
    static constexpr const char* kRows[] = {
        "1234567890-=",  // 0x02..0x0D
        "qwertyuiop[]",  // 0x10..0x1B
        "asdfghjkl;'`",  // 0x1E..0x29
        "\\zxcvbnm,./",  // 0x2B..0x35
    };
    static constexpr uint8_t kRowScan[] = {0x02, 0x10, 0x1E, 0x2B};
    // These two strings pair up by position, so a change to one needs the same change at the same
    // index in the other.
    static constexpr const char* kShifted = "!@#$%^&*()_+{}:\"~|<>?";
    static constexpr const char* kUnshifted = "1234567890-=[];'`\\,./";

    // These come before the Ctrl+letter range because Enter, Backspace and Tab (13, 8 and 9) lie
    // inside it and would otherwise get the scan codes of M, H and I.
    switch (c) {
        case '\r':
            return kEnter;
        case '\b':
            return kBackspace;
        case '\t':
            return kTab;
        case 0x1B:
            return kEscape;
        case ' ':
            return kSpace;
        default:
            break;
    }
    // The letter's own code supplies the scan byte: 3 looks up 'c' (0x2E63) and yields 0x2E03, the
    // same value as kCtrlC.
    if (c >= 1 && c <= 26)
        return uint16_t((for_char(char('a' + c - 1)) & 0xFF00) | c);  // Ctrl+letter
    char base = char(std::tolower(c));
    for (const char* s = kShifted; *s; ++s)
        if (*s == char(c)) base = kUnshifted[s - kShifted];
    for (int row = 0; row < 4; ++row)
        for (const char* k = kRows[row]; *k; ++k)
            if (*k == base) return uint16_t(((kRowScan[row] + (k - kRows[row])) << 8) | c);
    return c;
}

}  // namespace keys

// --- the script parser -----------------------------------------------------

namespace {

// Both strings must end together, so "F1" does not match "F10". The casts keep bytes above 0x7F
// from reaching tolower as negative values, which it does not accept.
bool equal_nocase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

std::optional<uint16_t> named_key(const std::string& name) {
    static const std::pair<const char*, uint16_t> kNames[] = {
        {"Enter", keys::kEnter},         {"Esc", keys::kEscape}, {"Space", keys::kSpace},
        {"Backspace", keys::kBackspace}, {"Tab", keys::kTab},    {"Up", keys::kUp},
        {"Down", keys::kDown},           {"Left", keys::kLeft},  {"Right", keys::kRight},
        {"Ctrl-C", keys::kCtrlC},
    };
    for (auto& [n, code] : kNames)
        if (equal_nocase(name, n)) return code;
    // Function key scan codes are consecutive, so F10 comes out as 0x3B00 + 0x0900 = 0x4400.
    for (int f = 1; f <= 10; ++f) {
        std::string n = "F" + std::to_string(f);
        if (equal_nocase(name, n.c_str())) return uint16_t(keys::kF1 + ((f - 1) << 8));
    }
    return std::nullopt;
}

std::string describe(size_t pos) {
    return "at character " + std::to_string(pos + 1);
}

}  // namespace

// Reads the text once from left to right. A wait makes no step of its own but is collected and
// attached to the next key or host step; the first fault abandons the whole script, so a caller
// gets either all steps or none.
std::optional<std::vector<ScriptKey>> parse_key_script(const std::string& text,
                                                       std::string* error) {
    std::vector<ScriptKey> out;
    uint64_t wait = 0;  // pending wait for the next key
    auto fail = [&](std::string msg) -> std::optional<std::vector<ScriptKey>> {
        if (error) *error = std::move(msg);
        return std::nullopt;
    };
    // Taking the pending wait clears it, so it delays one step only. The narrowing loses nothing,
    // since the sum is checked against the 32-bit limit each time it grows.
    auto add = [&](uint16_t code, ScriptKey::Kind kind = ScriptKey::Kind::Key) {
        out.push_back(ScriptKey{code, uint32_t(wait), kind});
        wait = 0;
    };

    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '{') {
            if (i + 1 < text.size() && text[i + 1] == '{') {
                add(keys::for_char('{'));
                ++i;
                continue;
            }
            // Searching for either brace catches a forgotten close: in "{Enter{Up}" the next '{'
            // is found first and the error points at the first brace.
            size_t close = text.find_first_of("{}", i + 1);
            if (close == std::string::npos || text[close] != '}')
                return fail("key script: '{' " + describe(i) +
                            " is not closed by '}' (write {{ for a brace)");
            std::string name = text.substr(i + 1, close - i - 1);
            // The word must end or be followed by a space, so {waiting} is reported as an unknown
            // key while a bare {wait} is reported as a bad wait.
            if (name.size() >= 4 && equal_nocase(name.substr(0, 4), "wait") &&
                (name.size() == 4 || name[4] == ' ')) {
                size_t p = 4;
                while (p < name.size() && name[p] == ' ') ++p;
                size_t digits = p;
                uint64_t ms = 0;
                while (p < name.size() && std::isdigit(static_cast<unsigned char>(name[p]))) {
                    ms = ms * 10 + uint64_t(name[p] - '0');
                    // Stopping here keeps a long run of digits from overflowing the 64-bit value;
                    // p stays short of the end, so the test below refuses the wait.
                    if (ms > std::numeric_limits<uint32_t>::max()) break;
                    ++p;
                }
                if (p == digits || p != name.size() || ms > std::numeric_limits<uint32_t>::max())
                    return fail("key script: bad wait {" + shown_value(name) + "} " + describe(i) +
                                ": write {wait MS} with MS a number of milliseconds");
                // {wait 100}{wait 200}a gives one step for 'a' with a wait of 300 ms.
                wait += ms;
                if (wait > std::numeric_limits<uint32_t>::max())
                    return fail("key script: waits in a row " + describe(i) +
                                " add up to more than " +
                                std::to_string(std::numeric_limits<uint32_t>::max()) + " ms");
            } else if (equal_nocase(name, "shot")) {
                add(0, ScriptKey::Kind::Shot);
            } else if (equal_nocase(name, "eof")) {
                add(0, ScriptKey::Kind::EndOfInput);
            } else if (auto code = named_key(name)) {
                add(*code);
            } else {
                return fail("key script: unknown key {" + shown_value(name) + "} " + describe(i));
            }
            // The loop's own increment then steps past the closing brace.
            i = close;
        } else if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                add(keys::for_char('}'));
                ++i;
                continue;
            }
            return fail("key script: lone '}' " + describe(i) + " (write }} for a brace)");
        } else if (c >= 0x20 && c < 0x7F) {
            add(keys::for_char(char(c)));
        } else {
            return fail("key script: character " + shown_value(std::string(1, char(c))) + " " +
                        describe(i) + " is no key (use a named key such as {Enter})");
        }
    }
    // A wait at the end holds the keyboard open until it is over.
    if (wait > 0) out.push_back(ScriptKey{0, uint32_t(wait)});
    return out;
}

// --- the keyboard ----------------------------------------------------------

Keyboard::Keyboard(Machine& m) : Device(m) {
    int16_ = machine_.register_native(layout::kBiosSeg, "INT 16h keyboard", [this](Regs& r) {
        // The BIOS waits with interrupts enabled.
        machine_.enable_interrupts();
        // The zero flag set for AH=01h and 11h reaches the program because Machine::enter_handler
        // keeps carry and zero from the handler and restores the other flags.
        switch (r.ah()) {
            case 0x00:
            case 0x10:
                r.ax = read_key();
                break;
            case 0x01:
            case 0x11:
                if (key_waiting()) {
                    r.ax = peek_key();
                    r.flags &= ~kFlagZero;
                } else {
                    r.flags |= kFlagZero;
                }
                break;
            case 0x02:
                r.set_al(0);
                break;  // no shift key is ever held
            case 0x12:
                r.ax = 0;
                break;
            default:
                break;
        }
    });
    // Needs int16_ to be registered already, since reset() writes it into the vector table.
    reset();
}

// The event's callback holds `this`, so it must not outlive the keyboard.
Keyboard::~Keyboard() {
    machine_.scheduler().cancel(release_event_);
}

void Keyboard::schedule_release() {
    machine_.scheduler().cancel(release_event_);
    release_event_ = 0;
    // Only a release still to come is a reason to wake; a key that is
    // already there waits for the program to read it.
    auto t = next_script_time();
    if (!t || *t <= machine_.now()) return;
    release_event_ = machine_.scheduler().at(*t, [this] {
        trace_event_runs();
        // Cleared first, so that schedule_release() below does not cancel the event that is now
        // running.
        release_event_ = 0;
        // As a key pressed on a PC interrupts it: a wait loop that has just
        // looked gets its turn before the clock moves on.
        machine_.wake();
        // A pause that ends here leads on to the next release.
        schedule_release();
    });
}

void Keyboard::install() {
    machine_.set_vector(0x16, int16_);
}

void Keyboard::reset() {
    host_keys_.clear();
    break_pending_ = false;
    script_pos_ = 0;
    // The script's first wait counts from the moment of the reset.
    last_read_ = machine_.now();
    input_ended_at_.reset();
    unheard_since_.reset();
    install();
    schedule_release();
}

void Keyboard::set_script(std::vector<ScriptKey> script) {
    script_ = std::move(script);
    script_pos_ = 0;
    schedule_release();
}

bool Keyboard::push_key(uint16_t code) {
    if (room() == 0) return false;
    host_keys_.push_back(code);
    return true;
}
void Keyboard::set_host_sources_open(bool open) {
    host_open_ = open;
}
void Keyboard::ctrl_break() {
    break_pending_ = true;
}

bool Keyboard::take_ctrl_break() {
    return std::exchange(break_pending_, false);
}

// Works out the position without storing it, so const queries can use it. If a 300 ms pause began
// at 0 and the time is 350 ms, it is passed with last_read at 300, and a following 100 ms wait is
// due at 400, not 450. It stops at host steps, which only settle() may run.
Keyboard::Cursor Keyboard::settled() const {
    Cursor c{script_pos_, last_read_};
    Ticks now = machine_.now();
    while (c.index < script_.size() && script_[c.index].code == 0 &&
           script_[c.index].kind == ScriptKey::Kind::Key) {
        Ticks due = c.last_read + Ticks(script_[c.index].wait_ms) * kMillisecond;
        if (now < due) break;
        // A pause that is over counts as the moment the next wait starts.
        c.last_read = due;
        ++c.index;
    }
    return c;
}

// Stores the settled position and carries out each host step that is due, looping because the next
// one may be due as well. It returns at a key, at a step whose time has not come, or at the
// script's end.
void Keyboard::settle() {
    for (;;) {
        Cursor c = settled();
        script_pos_ = c.index;
        last_read_ = c.last_read;
        if (script_pos_ >= script_.size()) return;
        const ScriptKey& step = script_[script_pos_];
        const Ticks now = machine_.now();
        if (step.kind == ScriptKey::Kind::Key ||
            now < last_read_ + Ticks(step.wait_ms) * kMillisecond)
            return;
        if (step.kind == ScriptKey::Kind::EndOfInput) {
            // The first look that finds the input done records the time and schedules a wake-up
            // 250 ms later; later looks only compare against that record.
            if (!input_ended_at_) {
                if (!input_done(now)) return;
                input_ended_at_ = now;
                schedule_release();
            }
            if (now < *input_ended_at_ + Ticks(kEndOfInputSettleMs) * kMillisecond) return;
            // Both records are cleared so that another {eof} in the script starts afresh.
            input_ended_at_.reset();
            unheard_since_.reset();
            last_read_ = now;
        } else {
            if (hooks_.shot) hooks_.shot();
            // Like a pause: the next wait counts from when the shot was due,
            // so shots a screen's time apart stay in step with the screens.
            last_read_ += Ticks(step.wait_ms) * kMillisecond;
        }
        ++script_pos_;
        schedule_release();
    }
}

// Without an input_heard hook, only input_ended can finish the step. Otherwise the unheard time
// starts at the first look that finds no card listening and restarts if one listens again: for a
// program that merely polls, silence first seen at 10 s ends the step at 15 s, while a blocked
// read ends it at once.
bool Keyboard::input_done(Ticks now) {
    if (hooks_.input_ended && hooks_.input_ended()) return true;
    if (!hooks_.input_heard || hooks_.input_heard()) {
        unheard_since_.reset();
        return false;
    }
    if (!unheard_since_) unheard_since_ = now;
    return key_waits_ > 0 || now - *unheard_since_ >= Ticks(kUnheardInputMs) * kMillisecond;
}

bool Keyboard::closed() const {
    return settled().index >= script_.size() && !host_open_ && host_keys_.empty();
}

// May return a time already past, for a key that is ready but unread; schedule_release() ignores
// such times.
std::optional<Ticks> Keyboard::next_script_time() const {
    Cursor c = settled();
    if (c.index >= script_.size()) return std::nullopt;
    const ScriptKey& step = script_[c.index];
    Ticks due = c.last_read + Ticks(step.wait_ms) * kMillisecond;
    // {eof} has no time of its own until the input has been seen at its end.
    if (step.kind == ScriptKey::Kind::EndOfInput && due <= machine_.now()) {
        if (!input_ended_at_) return std::nullopt;
        return std::max(due, *input_ended_at_ + Ticks(kEndOfInputSettleMs) * kMillisecond);
    }
    return due;
}

// Reports the next key without removing it. While any script step remains, host keys are held
// back, even during a pause.
std::optional<uint16_t> Keyboard::available() {
    settle();
    if (script_pos_ < script_.size()) {
        const ScriptKey& k = script_[script_pos_];
        if (k.kind == ScriptKey::Kind::Key && k.code != 0 &&
            machine_.now() >= last_read_ + Ticks(k.wait_ms) * kMillisecond)
            return k.code;
        return std::nullopt;  // host keys queue behind the script
    }
    if (!host_keys_.empty()) return host_keys_.front();
    if (!host_open_) return keys::kEscape;  // closed
    return std::nullopt;
}

bool Keyboard::starved() const {
    return host_open_ && host_keys_.empty() && !next_script_time() &&
           machine_.clock_mode() == ClockMode::Fast && !machine_.host() &&
           !machine_.scheduler().next_event_time();
}

bool Keyboard::waits_on_host() const {
    return host_open_ && host_keys_.empty() && machine_.clock_mode() == ClockMode::Fast &&
           machine_.host() && settled().index >= script_.size();
}

// More than a query: through settle() a program that only polls still triggers due screenshots and
// moves {eof} along.
bool Keyboard::key_waiting() {
    return available().has_value();
}

uint16_t Keyboard::peek_key() {
    return available().value_or(0);
}

uint16_t Keyboard::read_key() {
    // Counted for the whole loop, so input_done() knows a read is blocked; the destructor also
    // takes the count back when a MachineFault leaves the loop.
    KeyWait wait(*this);
    for (;;) {
        if (auto code = available()) {
            // Follows the order in available() to remove the key it reported. The Escape of a
            // closed keyboard comes from neither source, so nothing is removed and the next read
            // gets it again.
            if (script_pos_ < script_.size()) {
                ++script_pos_;
            } else if (!host_keys_.empty()) {
                host_keys_.pop_front();
            }
            // The next wait counts from the actual read: a key due at 1 s but read at 3 s puts a
            // following 500 ms step at 3.5 s.
            last_read_ = machine_.now();
            schedule_release();
            return *code;
        }
        // With a fast clock, no event and no host, idle() has nothing to advance, and this loop
        // would spin for ever.
        if (starved()) throw MachineFault{"waiting for a key that no source can deliver"};
        if (waits_on_host())
            machine_.wait_for_host_input();
        else
            machine_.idle();
    }
}

}  // namespace pc
