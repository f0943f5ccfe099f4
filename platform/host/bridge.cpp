#include "platform/host/bridge.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace host {

namespace {

// Host events are looked at this often at most: platform calls come far
// more often than that with the fast clock.
constexpr pc::Ticks kPumpInterval = 2 * pc::kMillisecond;
constexpr pc::Ticks kRefreshInterval = pc::kSecond / 60;
// As the PC goes idle the program's turn is over: what it drew is shown then,
// unless the window showed a change less than this long ago.
constexpr pc::Ticks kIdleRefreshGap = 4 * pc::kMillisecond;
// Longest single sleep, so that breaks and a closing terminal are seen.
constexpr pc::Ticks kSlice = 100 * pc::kMillisecond;
// With both a window and a terminal to watch, each is looked at this often.
constexpr pc::Ticks kSharedSlice = 4 * pc::kMillisecond;
// A terminal holding the start of a key sequence is read again after this.
constexpr pc::Ticks kHoldSlice = 10 * pc::kMillisecond;
// How late a headless run with its sound made here may serve the PC's
// events: a wake of the host costs more than a block of the program's work
// (the caches are cold after a sleep), and keys and breaks still wake it at
// once.
constexpr pc::Ticks kHeadlessSlack = 100 * pc::kMillisecond;

int64_t host_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct timespec to_timespec(pc::Ticks ns) {
    if (ns < 0) ns = 0;
    return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

}  // namespace

Bridge::Bridge(pc::Keyboard& keyboard, const pc::VideoBios& bios, Window* window,
               Terminal* terminal)
    : keyboard_(keyboard), bios_(bios), window_(window), terminal_(terminal) {
    update_sources();
}

bool Bridge::sources_open() const {
    return (window_ && window_->is_open()) || (terminal_ && terminal_->open());
}

void Bridge::update_sources() {
    bool open = sources_open();
    if (!told_ || open != told_open_) {
        keyboard_.set_host_sources_open(open);
        told_ = true;
        told_open_ = open;
    }
}

void Bridge::poll(pc::Machine& m) {
    end_if_asked();
    if (take_break_signals() > 0) {
        keyboard_.ctrl_break();
        fresh_input_ = true;
    }
    pc::Ticks now = m.host_elapsed();
    last_poll_ = now;
    unrefreshed_ = true;
    if (!force_ && now < next_pump_) return;
    force_ = false;
    next_pump_ = now + kPumpInterval;
    bool was_open = sources_open();
    if (window_ && window_->pump(keyboard_)) fresh_input_ = true;
    if (terminal_ && terminal_->open()) {
        terminal_->read_keys(now / pc::kMillisecond, keyboard_.room(), [this](uint16_t k) {
            keyboard_.push_key(k);
            fresh_input_ = true;
        });
    }
    if (sources_open() != was_open) fresh_input_ = true;
    update_sources();
    if (window_ && window_->is_open() && now >= next_refresh_) refresh(m, now);
}

void Bridge::refresh(pc::Machine& m, pc::Ticks now) {
    window_->refresh(m, bios_);
    if (window_->rows_converted() > 0) last_present_ = now;
    next_refresh_ = now + kRefreshInterval;
    unrefreshed_ = false;
}

bool Bridge::wait_input(pc::Ticks timeout) {
    int64_t deadline = timeout < 0 ? 0 : host_ns() + timeout;
    const int end_fd = end_wake_fd();
    for (;;) {
        end_if_asked();
        if (take_break_signals() > 0) {
            keyboard_.ctrl_break();
            return true;
        }
        bool win = window_ && window_->is_open();
        // A full key buffer takes nothing more: the terminal is not watched
        // (endless input must not keep the host awake).
        bool term = terminal_ && terminal_->open() && keyboard_.room() > 0;
        pc::Ticks left = timeout < 0 ? kSlice : deadline - host_ns();
        if (left <= 0) return false;
        pc::Ticks slice = std::min(left, kSlice);
        if (win && term) slice = std::min(slice, kSharedSlice);
        if (term && terminal_->holding()) slice = std::min(slice, kHoldSlice);

        if (win) {
            SDL_PumpEvents();
            if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) return true;
        }
        // The window is waited for on its display connection, not with
        // SDL_WaitEventTimeout: that makes SDL wake the wait by sending an
        // event to the window, and a window that is gone (destroyed by
        // another program, or at the end of the run) turns that into an X
        // error that ends the process.
        const int win_fd = win ? window_->event_fd() : -1;
        if (term || win_fd >= 0 || !win) {
            // The end of the run asked for by a signal wakes every wait.
            struct pollfd p[3];
            nfds_t n = 0;
            const int term_at = term ? int(n) : -1;
            if (term) p[n++] = pollfd{terminal_->fd(), POLLIN, 0};
            if (win_fd >= 0) p[n++] = pollfd{win_fd, POLLIN, 0};
            if (end_fd >= 0) p[n++] = pollfd{end_fd, POLLIN, 0};
            struct timespec ts = to_timespec(slice);
            int r = ppoll(p, n, &ts, nullptr);
            if (r > 0) {
                if (term_at >= 0 && (p[term_at].revents & (POLLIN | POLLHUP | POLLERR)))
                    return true;
                // Display traffic need not be an event for us: pump and look.
                if (win) {
                    SDL_PumpEvents();
                    if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) return true;
                }
            }
            if (term && terminal_->holding() && r == 0) return true;
        } else {
            int ms = int((slice + pc::kMillisecond - 1) / pc::kMillisecond);
            if (SDL_WaitEventTimeout(nullptr, ms)) return true;
        }
    }
}

void Bridge::wait_until(pc::Machine& m, pc::Ticks until) {
    // Keys that came in at the poll just before: the program has work.
    if (std::exchange(fresh_input_, false)) return;
    // A column the program has just drawn shows now, not at the next
    // refresh's tick (up to a frame later).
    const pc::Ticks now = m.host_elapsed();
    if (window_ && window_->is_open() && now >= last_present_ + kIdleRefreshGap) refresh(m, now);
    pc::Ticks ahead = until - m.host_elapsed();
    if (ahead <= 0) return;
    if (wait_input(ahead)) force_ = true;
}

pc::Ticks Bridge::look_interval() const {
    // The terminal, break signals and the window's own events wake the
    // wait by themselves; only a picture the program may have changed since
    // the last refresh needs a look, as soon as a refresh is due.
    if (!window_ || !window_->is_open() || !unrefreshed_) return kSlice;
    return std::clamp<pc::Ticks>(std::max(next_refresh_, next_pump_) - last_poll_, 0, kSlice);
}

pc::Ticks Bridge::event_slack() const {
    return sound_made_here_ && !window_ ? kHeadlessSlack : 0;
}

bool Bridge::wait_for_input(pc::Machine& m) {
    update_sources();
    if (!sources_open()) return false;
    if (std::exchange(fresh_input_, false)) return true;
    // The PC's clock stands until input comes: the window shows the
    // picture as it is now (a resize or an exposure brings it up again).
    if (window_ && window_->is_open() && unrefreshed_) refresh(m, m.host_elapsed());
    wait_input(-1);
    force_ = true;
    return true;
}

}  // namespace host
