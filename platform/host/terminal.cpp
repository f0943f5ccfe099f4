#include "platform/host/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/host/host_keys.h"
#include "platform/host/whole_file.h"
#include "platform/keyboard.h"

namespace host {

namespace {

// The terminal mode to put back; set while raw mode is on. `g_raw` is the
// mode to set again after a suspension.
struct termios g_saved;
struct termios g_raw;
volatile sig_atomic_t g_saved_valid = 0;
volatile sig_atomic_t g_saved_fd = 0;
// Breaks raised (written by the handler only) and handed on (main flow only).
volatile sig_atomic_t g_breaks_raised = 0;
volatile sig_atomic_t g_breaks_taken = 0;

void restore_on_exit() {
    Terminal::restore();
}

// A signal that ends the process: terminal back and unfinished files gone
// first, then the default action (the handler is reset on entry).
void fatal_signal(int sig) {
    Terminal::restore();
    discard_unfinished_files();
    raise(sig);
}

// Ctrl-Z: the terminal as it was while the process is stopped, raw again
// when it goes on.
void suspend_signal(int) {
    const int saved_errno = errno;
    const bool raw = g_saved_valid;
    if (raw) tcsetattr(g_saved_fd, TCSANOW, &g_saved);
    struct sigaction dfl, mine;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, &mine);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    // Continued.
    sigaction(SIGTSTP, &mine, nullptr);
    if (raw && g_saved_valid) tcsetattr(g_saved_fd, TCSANOW, &g_raw);
    errno = saved_errno;
}

// Continued after a stop that did not come through Ctrl-Z (SIGSTOP).
void continue_signal(int) {
    const int saved_errno = errno;
    if (g_saved_valid) tcsetattr(g_saved_fd, TCSANOW, &g_raw);
    errno = saved_errno;
}

// Breaks within this many milliseconds of host time, three of them, end the
// process: the program has not acted on the first two.
constexpr int64_t kBreakWindowMs = 5000;
int64_t g_break_ms[3];  // the handler's own: the times of the last three

// An end asked for by a signal: SIGTERM or SIGHUP (the process then ends on
// that signal), or kEndByBreaks (status 130). Written by the handlers only;
// the first one stands. The handlers also write a byte to the wake pipe, so
// that a wait on it ends at once.
constexpr sig_atomic_t kEndByBreaks = -1;
volatile sig_atomic_t g_end_asked = 0;
int g_wake_pipe[2] = {-1, -1};
// The thread that carries the end out (the program's at its next platform
// call, or the watchdog's); the other one waits for the process to go.
std::atomic<bool> g_ending{false};
// How long the watchdog leaves the program's thread to end the run itself
// before it ends the process from its own: the program's thread may be held
// in a host call (a sound server that does not answer, a slow file system).
constexpr int kWatchdogGraceMs = 300;

void ask_for_end(sig_atomic_t how) {
    const int saved_errno = errno;
    if (!g_end_asked) g_end_asked = how;
    if (g_wake_pipe[1] >= 0) {
        const char b = 1;
        // Full: a byte is there already.
        if (::write(g_wake_pipe[1], &b, 1) < 0) {
        }
    }
    errno = saved_errno;
}

void end_signal(int sig) {
    ask_for_end(sig);
}

void break_signal(int) {
    g_breaks_raised = g_breaks_raised + 1;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t now = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    g_break_ms[0] = g_break_ms[1];
    g_break_ms[1] = g_break_ms[2];
    g_break_ms[2] = now;
    const bool three_quick = g_breaks_raised >= 3 && now - g_break_ms[0] <= kBreakWindowMs;
    // Three breaks that nobody took: the program no longer reaches the
    // platform; end the process rather than ignore the user.
    if (three_quick || g_breaks_raised - g_breaks_taken >= 3) ask_for_end(kEndByBreaks);
}

// Ends the process as asked: terminal back, unfinished files gone, then
// status 130 for breaks, or the signal's own default action (the parent
// sees the process ended by SIGTERM or SIGHUP). Called from a thread, never
// from a handler.
[[noreturn]] void carry_out_end(sig_atomic_t how) {
    if (g_ending.exchange(true)) {
        // The other thread is ending the process.
        for (;;) ::pause();
    }
    Terminal::restore();
    discard_unfinished_files();
    if (how == kEndByBreaks) _exit(130);
    const int sig = int(how);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// The watchdog: asleep on the wake pipe until an end is asked for; then,
// if the program's thread has not ended the run within the grace, it does.
void watch_for_end() {
    struct pollfd p {
        g_wake_pipe[0], POLLIN, 0
    };
    while (!g_end_asked) ::poll(&p, 1, -1);
    struct timespec grace = {0, long(kWatchdogGraceMs) * 1000000};
    while (nanosleep(&grace, &grace) != 0 && errno == EINTR) {
    }
    carry_out_end(g_end_asked);
}

void start_watchdog() {
    if (::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_wake_pipe[0] = g_wake_pipe[1] = -1;
        return;
    }
    // Signals are for the program's thread: theirs wake its waits.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread(watch_for_end).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

uint16_t code_of(HostKey key) {
    return press_for(key, KeyModifiers{}).code;
}

uint16_t fkey(int n) {
    return code_of(function_key(n));
}

// The key of a complete CSI (ESC [ params final) or SS3 (ESC O final)
// sequence; 0 when it means nothing here.
uint16_t sequence_key(char intro, const std::string& params, char final) {
    if (intro == 'O' || params.empty() || params == "1") {
        switch (final) {
            case 'A':
                return code_of(HostKey::Up);
            case 'B':
                return code_of(HostKey::Down);
            case 'C':
                return code_of(HostKey::Right);
            case 'D':
                return code_of(HostKey::Left);
            case 'H':
                return code_of(HostKey::Home);
            case 'F':
                return code_of(HostKey::End);
            case 'P':
                return fkey(1);
            case 'Q':
                return fkey(2);
            case 'R':
                return fkey(3);
            case 'S':
                return fkey(4);
            case 'Z':
                return press_for(HostKey::Tab, KeyModifiers{.shift = true}).code;
            default:
                break;
        }
    }
    if (intro == '[' && final == '~') {
        int n = std::atoi(params.c_str());
        switch (n) {
            case 1:
            case 7:
                return code_of(HostKey::Home);
            case 2:
                return code_of(HostKey::Insert);
            case 3:
                return code_of(HostKey::Delete);
            case 4:
            case 8:
                return code_of(HostKey::End);
            case 5:
                return code_of(HostKey::PageUp);
            case 6:
                return code_of(HostKey::PageDown);
            case 11:
                return fkey(1);
            case 12:
                return fkey(2);
            case 13:
                return fkey(3);
            case 14:
                return fkey(4);
            case 15:
                return fkey(5);
            case 17:
                return fkey(6);
            case 18:
                return fkey(7);
            case 19:
                return fkey(8);
            case 20:
                return fkey(9);
            case 21:
                return fkey(10);
            default:
                break;
        }
    }
    return 0;
}

// How long a lone ESC waits for the rest of a sequence.
constexpr int64_t kEscapeWaitMs = 40;

}  // namespace

uint16_t key_for_byte(unsigned char b) {
    switch (b) {
        case '\r':
        case '\n':
            return code_of(HostKey::Enter);
        case 8:
        case 127:
            return code_of(HostKey::Backspace);
        case '\t':
            return code_of(HostKey::Tab);
        case 27:
            return code_of(HostKey::Escape);
        case 3:
            return control_letter_code('c');
        default:
            return pc::keys::for_char(char(b));
    }
}

Terminal::Terminal(int fd) : fd_(fd) {
    open_ = fcntl(fd_, F_GETFD) != -1;
    if (!open_) return;
    struct termios t;
    if (isatty(fd_) && tcgetattr(fd_, &t) == 0) {
        tty_ = true;
        g_saved = t;
        g_saved_fd = fd_;
        g_saved_valid = 1;
        static bool hooked = false;
        if (!hooked) {
            hooked = true;
            std::atexit(restore_on_exit);
#ifdef __SANITIZE_ADDRESS__
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = fatal_signal;
            sa.sa_flags = SA_RESETHAND | SA_NODEFER;
            sigemptyset(&sa.sa_mask);
            for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE}) sigaction(sig, &sa, nullptr);
#endif
        }
        t.c_lflag &= ~(ICANON | ECHO);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        g_raw = t;
        tcsetattr(fd_, TCSANOW, &t);
    }
}

Terminal::~Terminal() {
    if (tty_) restore();
}

void Terminal::restore() {
    if (g_saved_valid) {
        tcsetattr(g_saved_fd, TCSANOW, &g_saved);
        g_saved_valid = 0;
    }
}

void Terminal::read_keys(int64_t now_ms, size_t room, const std::function<void(uint16_t)>& push) {
    // Bytes are read ahead only as far as one buffer: enough for the longest
    // key sequence, never more than the keys the program can take.
    constexpr size_t kReadAhead = 64;
    while (open_ && pending_.size() < kReadAhead && pending_.size() < room * 8) {
        struct pollfd p {
            fd_, POLLIN, 0
        };
        if (::poll(&p, 1, 0) <= 0) break;
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) break;
        char buf[kReadAhead];
        const size_t want = kReadAhead - pending_.size();
        ssize_t n = ::read(fd_, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open_ = false;
            break;
        }
        if (pending_.empty()) pending_since_ = now_ms;
        pending_.append(buf, size_t(n));
        if (size_t(n) < want) break;
    }
    decode(!open_ || now_ms - pending_since_ >= kEscapeWaitMs, room, push);
}

void Terminal::decode(bool flush, size_t room, const std::function<void(uint16_t)>& push) {
    size_t i = 0;
    size_t pushed = 0;
    auto push_one = [&](uint16_t k) {
        push(k);
        ++pushed;
    };
    while (i < pending_.size() && pushed < room) {
        unsigned char b = static_cast<unsigned char>(pending_[i]);
        if (!tty_) {
            // CR LF from a pipe is one Enter.
            if (b == '\n' && last_cr_) {
                last_cr_ = false;
                ++i;
                continue;
            }
            last_cr_ = b == '\r';
            push_one(key_for_byte(b));
            ++i;
            continue;
        }
        if (b != 27) {
            push_one(key_for_byte(b));
            ++i;
            continue;
        }
        // ESC: a key sequence, or the Escape key on its own.
        if (i + 1 >= pending_.size()) {
            if (!flush) break;
            push_one(pc::keys::kEscape);
            ++i;
            continue;
        }
        char intro = pending_[i + 1];
        if (intro != '[' && intro != 'O') {
            push_one(pc::keys::kEscape);
            ++i;
            continue;
        }
        size_t j = i + 2;
        std::string params;
        while (j < pending_.size() &&
               ((pending_[j] >= '0' && pending_[j] <= '9') || pending_[j] == ';'))
            params += pending_[j++];
        if (j >= pending_.size()) {
            if (!flush) break;
            // Cut short: give what was typed.
            push_one(pc::keys::kEscape);
            ++i;
            continue;
        }
        char final = pending_[j];
        // Linux console: ESC [ [ A..E are F1..F5.
        if (intro == '[' && final == '[' && params.empty()) {
            if (j + 1 >= pending_.size()) {
                if (!flush) break;
                push_one(pc::keys::kEscape);
                ++i;
                continue;
            }
            char f = pending_[j + 1];
            if (f >= 'A' && f <= 'E') push_one(fkey(f - 'A' + 1));
            i = j + 2;
            continue;
        }
        if (uint16_t k = sequence_key(intro, params, final)) push_one(k);
        i = j + 1;
    }
    pending_.erase(0, i);
}

void install_break_signals() {
    static bool watching = false;
    if (!watching) {
        watching = true;
        start_watchdog();
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = break_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
    sigaction(SIGINT, &sa, nullptr);
    // Calls under way are not cut short by these: the end comes at the next
    // platform call, or from the watchdog.
    sa.sa_handler = end_signal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    struct sigaction fatal;
    std::memset(&fatal, 0, sizeof fatal);
    fatal.sa_handler = fatal_signal;
    fatal.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&fatal.sa_mask);
    for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS,
                    SIGXCPU, SIGSTKFLT})
        sigaction(sig, &fatal, nullptr);
#ifndef __SANITIZE_ADDRESS__
    // The sanitizers report crashes through handlers of their own; in their
    // builds the crash signals are taken only while the terminal is raw.
    for (int sig : {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV})
        sigaction(sig, &fatal, nullptr);
#endif
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaction(sig, &fatal, nullptr);

    struct sigaction stop;
    std::memset(&stop, 0, sizeof stop);
    stop.sa_handler = suspend_signal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, nullptr);
    stop.sa_handler = continue_signal;
    sigaction(SIGCONT, &stop, nullptr);

    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void end_if_asked() {
    if (g_end_asked) carry_out_end(g_end_asked);
}

int end_wake_fd() {
    return g_wake_pipe[0];
}

int take_break_signals() {
    sig_atomic_t raised = g_breaks_raised;
    int n = int(raised - g_breaks_taken);
    g_breaks_taken = raised;
    return n;
}

}  // namespace host
