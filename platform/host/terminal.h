// Standard input as a key source, and the signals that stand for
// Ctrl-Break.
//
// A terminal is put in raw mode (no line editing, no echo; Ctrl-C still
// raises SIGINT) and its key sequences (arrows, function keys) become
// extended keys. Anything else on standard input (a pipe, a file) is a
// stream of bytes, each of them a key. The terminal mode is restored on
// every way out: the destructor, exit, and the signals that end the process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace host {

class Terminal {
  public:
    // `fd` is standard input (0) unless a test hands another descriptor.
    explicit Terminal(int fd = 0);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Standard input may still deliver keys: not at its end and not absent,
    // or bytes read from it are still to be decoded.
    bool open() const { return open_ || !pending_.empty(); }
    bool is_tty() const { return tty_; }
    int fd() const { return fd_; }
    // Reads what has arrived, without waiting, and hands at most `room`
    // keys (BIOS codes) to `push`; the rest stays in the pipe, so input that
    // never ends is taken only as fast as the program reads it. `now_ms` is
    // host time: a lone Escape on a terminal is told from the start of a key
    // sequence by a short pause.
    void read_keys(int64_t now_ms, size_t room, const std::function<void(uint16_t)>& push);
    // Whether bytes are held back waiting for the rest of a key sequence.
    bool holding() const { return !pending_.empty(); }

    // Puts the terminal back as it was (async-signal-safe).
    static void restore();

  private:
    void decode(bool flush, size_t room, const std::function<void(uint16_t)>& push);

    int fd_;
    bool open_ = false;
    bool tty_ = false;
    bool last_cr_ = false;
    std::string pending_;
    int64_t pending_since_ = 0;
};

// SIGINT is a Ctrl-Break. Its handler only counts; the host hands the
// breaks on at its next poll. Three within a few seconds (or three the host
// never handed on) end the process with status 130. SIGTERM and SIGHUP end
// it on that signal. The handlers only note the end and wake the waits
// (end_wake_fd); the program's thread carries it out at its next platform
// call (end_if_asked), and a watchdog thread does when that thread has not
// come within a fraction of a second. Either way the terminal is put back
// and unfinished files are dropped first. Every other signal that ends a
// process by default does the same in its handler; SIGTSTP and SIGCONT
// suspend and resume with the terminal set back and raw again; SIGPIPE and
// SIGXFSZ are ignored (a write to a closed pipe or past the size limit is a
// write error).
void install_break_signals();
// Breaks raised since the last call.
int take_break_signals();
// Ends the process now when a signal asked for that (does not return then).
void end_if_asked();
// A descriptor that becomes readable when a signal asks for the end (-1
// before install_break_signals): a wait that polls it ends at once.
int end_wake_fd();

// Key code of one byte of input as a key (the BIOS code for a character, or
// Enter for CR and LF, Backspace for BS and DEL).
uint16_t key_for_byte(unsigned char b);

}  // namespace host
