#include "platform/host/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/keyboard.h"

namespace host {

namespace {

// The terminal mode to put back; set while raw mode is on.
struct termios g_saved;
volatile sig_atomic_t g_saved_valid = 0;
volatile sig_atomic_t g_saved_fd = 0;
// Breaks raised (written by the handler only) and handed on (main flow only).
volatile sig_atomic_t g_breaks_raised = 0;
volatile sig_atomic_t g_breaks_taken = 0;

void restore_on_exit() {
    Terminal::restore();
}

// A signal that ends the process: terminal back first, then the default
// action (the handler is reset on entry).
void fatal_signal(int sig) {
    Terminal::restore();
    raise(sig);
}

void break_signal(int) {
    g_breaks_raised = g_breaks_raised + 1;
    // Three breaks that nobody took: the program no longer reaches the
    // platform; end the process rather than ignore the user.
    if (g_breaks_raised - g_breaks_taken >= 3) {
        Terminal::restore();
        _exit(130);
    }
}

constexpr uint16_t kHome = 0x4700, kEnd = 0x4F00, kPageUp = 0x4900, kPageDown = 0x5100;
constexpr uint16_t kInsert = 0x5200, kDelete = 0x5300, kShiftTab = 0x0F00;

uint16_t fkey(int n) {
    return uint16_t(pc::keys::kF1 + ((n - 1) << 8));
}

// The key of a complete CSI (ESC [ params final) or SS3 (ESC O final)
// sequence; 0 when it means nothing here.
uint16_t sequence_key(char intro, const std::string& params, char final) {
    if (intro == 'O' || params.empty() || params == "1") {
        switch (final) {
            case 'A':
                return pc::keys::kUp;
            case 'B':
                return pc::keys::kDown;
            case 'C':
                return pc::keys::kRight;
            case 'D':
                return pc::keys::kLeft;
            case 'H':
                return kHome;
            case 'F':
                return kEnd;
            case 'P':
                return fkey(1);
            case 'Q':
                return fkey(2);
            case 'R':
                return fkey(3);
            case 'S':
                return fkey(4);
            case 'Z':
                return kShiftTab;
            default:
                break;
        }
    }
    if (intro == '[' && final == '~') {
        int n = std::atoi(params.c_str());
        switch (n) {
            case 1:
            case 7:
                return kHome;
            case 2:
                return kInsert;
            case 3:
                return kDelete;
            case 4:
            case 8:
                return kEnd;
            case 5:
                return kPageUp;
            case 6:
                return kPageDown;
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
            return pc::keys::kEnter;
        case 8:
        case 127:
            return pc::keys::kBackspace;
        case '\t':
            return pc::keys::kTab;
        case 27:
            return pc::keys::kEscape;
        case 3:
            return pc::keys::kCtrlC;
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
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = fatal_signal;
            sa.sa_flags = SA_RESETHAND | SA_NODEFER;
            sigemptyset(&sa.sa_mask);
            for (int sig : {SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE})
                sigaction(sig, &sa, nullptr);
        }
        t.c_lflag &= ~(ICANON | ECHO);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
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

void Terminal::read_keys(int64_t now_ms, const std::function<void(uint16_t)>& push) {
    while (open_) {
        struct pollfd p {
            fd_, POLLIN, 0
        };
        if (::poll(&p, 1, 0) <= 0) break;
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) break;
        char buf[256];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open_ = false;
            break;
        }
        if (pending_.empty()) pending_since_ = now_ms;
        pending_.append(buf, size_t(n));
        // A regular file is always readable: take it in pieces.
        if (n < ssize_t(sizeof buf)) break;
    }
    decode(now_ms, !open_ || now_ms - pending_since_ >= kEscapeWaitMs, push);
}

void Terminal::decode(int64_t now_ms, bool flush, const std::function<void(uint16_t)>& push) {
    size_t i = 0;
    while (i < pending_.size()) {
        unsigned char b = static_cast<unsigned char>(pending_[i]);
        if (!tty_) {
            // CR LF from a pipe is one Enter.
            if (b == '\n' && last_cr_) {
                last_cr_ = false;
                ++i;
                continue;
            }
            last_cr_ = b == '\r';
            push(key_for_byte(b));
            ++i;
            continue;
        }
        if (b != 27) {
            push(key_for_byte(b));
            ++i;
            continue;
        }
        // ESC: a key sequence, or the Escape key on its own.
        if (i + 1 >= pending_.size()) {
            if (!flush) break;
            push(pc::keys::kEscape);
            ++i;
            continue;
        }
        char intro = pending_[i + 1];
        if (intro != '[' && intro != 'O') {
            push(pc::keys::kEscape);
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
            push(pc::keys::kEscape);
            ++i;
            continue;
        }
        char final = pending_[j];
        // Linux console: ESC [ [ A..E are F1..F5.
        if (intro == '[' && final == '[' && params.empty()) {
            if (j + 1 >= pending_.size()) {
                if (!flush) break;
                push(pc::keys::kEscape);
                ++i;
                continue;
            }
            char f = pending_[j + 1];
            if (f >= 'A' && f <= 'E') push(fkey(f - 'A' + 1));
            i = j + 2;
            continue;
        }
        if (uint16_t k = sequence_key(intro, params, final)) push(k);
        i = j + 1;
    }
    pending_.erase(0, i);
}

void install_break_signals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = break_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int take_break_signals() {
    sig_atomic_t raised = g_breaks_raised;
    int n = int(raised - g_breaks_taken);
    g_breaks_taken = raised;
    return n;
}

}  // namespace host
