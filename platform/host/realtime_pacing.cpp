#include "platform/host/realtime_pacing.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/scheduler.h"

namespace host {

namespace {

using pc::kMillisecond;
using pc::Ticks;

// A platform call that comes this long after the previous one asks the
// host how long the program's thread has run since: a thread that was
// descheduled (the host busy, the process stopped) was no PC whose CPU
// stood still, and only the time it ran moves the clock on. The time it
// lost is caught up in the idle calls, at kCatchUpSpeed times the host's
// speed and stopping at each event, so that the program has its turn
// between the interrupts that were due meanwhile.
constexpr Ticks kMaxHostStep = 2 * kMillisecond;
constexpr Ticks kCatchUpSpeed = 2;
// The waits of the idle calls are no work: the steps count the time
// between them, and the thread's CPU time is looked at again after a wait
// only when the last look is older than this. Reading it is a system call,
// a few microseconds after a sleep; what the waits themselves cost the
// thread (their system calls) adds up until the next look, so that a long
// step may count that much more than the program ran.
constexpr Ticks kLookAge = 100 * kMillisecond;

class SystemHostClock final : public HostClock {
  public:
    Ticks monotonic() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    Ticks thread_cpu() override {
        struct timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    void sleep_for(Ticks duration) override {
        std::this_thread::sleep_for(std::chrono::nanoseconds(duration));
    }
};

}  // namespace

HostClock& system_host_clock() {
    static SystemHostClock clock;
    return clock;
}

RealtimePacing::RealtimePacing(HostClock& clock) : clock_(clock) {
    power_on();
}

void RealtimePacing::power_on() {
    start_ns_ = clock_.monotonic();
    looked_cpu_ = clock_.thread_cpu();
}

Ticks RealtimePacing::host_elapsed() {
    return clock_.monotonic() - start_ns_;
}

Ticks RealtimePacing::step(Ticks now, Ticks target) {
    // The clock moves on by the time the program has worked since the last
    // call (and never past the host's clock): a short step is all work; of
    // a long one only what the thread ran counts, less what the short steps
    // since the last look have counted already.
    const Ticks host = host_elapsed();
    Ticks step = std::max<Ticks>(0, host - last_host_);
    if (step > kMaxHostStep) {
        const Ticks cpu = clock_.thread_cpu();
        step = std::clamp<Ticks>((cpu - looked_cpu_) - counted_, 0, step);
        look(host, cpu);
    } else {
        counted_ += step;
    }
    last_host_ = host;
    return std::max(target, std::min(host, now + step));
}

void RealtimePacing::look(Ticks host, int64_t cpu) {
    looked_host_ = host;
    looked_cpu_ = cpu;
    counted_ = 0;
}

void RealtimePacing::not_the_programs(Ticks since) {
    const Ticks host = host_elapsed();
    const Ticks spent = host - since;
    last_host_ = std::min(host, last_host_ + spent);
    counted_ += spent;
}

Ticks RealtimePacing::idle(pc::Machine& m, pc::HostBridge* host_bridge, std::optional<Ticks> next) {
    // Sleep until the next event, but look at the host as often as it asks,
    // so that a window stays live. Behind the host (after a stall) the
    // clock runs at kCatchUpSpeed and moves on to the next event, no
    // further, so that the program has its turn before the next interrupt.
    const Ticks now = m.now();
    const Ticks limit = now + (host_bridge ? host_bridge->look_interval() : 10 * kMillisecond);
    const Ticks until = next ? std::min(limit, *next) : limit;
    // A wake put off for events with slack left the clock behind the host
    // by choice: up to that wake it is no stall, and it may move on without
    // a wait.
    const Ticks level = std::max(now, served_to_);
    const bool served_late = until <= served_to_;
    // The host's time at which the clock reaches `until`: when it is level,
    // that time itself; behind, when the faster clock gets there.
    const Ticks catch_up =
        std::max(until, last_host_ + (until - level + kCatchUpSpeed - 1) / kCatchUpSpeed);
    // Events with slack wait for the later ones due within it, for one wake
    // of the host for all (a stall's catch-up is due sooner).
    const Ticks later =
        served_late ? 0
                    : m.scheduler().wake_time(limit, host_bridge ? host_bridge->event_slack() : 0);
    const bool put_off = later > catch_up;
    const Ticks wake = put_off ? later : catch_up;
    if (served_late) {
        // No wait: what is owed runs at once.
    } else if (host_bridge) {
        host_bridge->wait_until(m, wake);
    } else {
        Ticks ahead = wake - host_elapsed();
        if (ahead > 0) clock_.sleep_for(ahead);
    }
    const Ticks host = host_elapsed();
    const Ticks reach = level + kCatchUpSpeed * std::max<Ticks>(0, host - last_host_);
    if (put_off) served_to_ = std::min(host, wake);
    // The sleep is no work of the program's.
    last_host_ = host;
    if (host - looked_host_ > kLookAge) look(host, clock_.thread_cpu());
    return std::min({host, until, reach});
}

}  // namespace host
