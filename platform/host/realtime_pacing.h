// The realtime clock's pacing against the host's: the host's clocks, the
// steps of the machine's clock by the time the program's thread has worked,
// the catch-up after a stall and the idle call's sleep. The machine keeps
// its one time base (pc::Machine's scheduler) and asks this at the points
// where its clock moves; with the fast clock it asks only for the host's
// time (a window's refresh cadence).
#pragma once

#include <optional>

#include "platform/machine.h"

namespace host {

// The host's clocks as the realtime clock reads them: monotonic time, the
// time the machine's thread has run, and a sleep. The system's by default;
// a test may give a host whose time moves only when it says, so that what
// the pacing does after a stall or between wakes is the same on any host.
class HostClock {
  public:
    virtual ~HostClock() = default;
    virtual pc::Ticks monotonic() = 0;
    virtual pc::Ticks thread_cpu() = 0;
    virtual void sleep_for(pc::Ticks duration) = 0;
};
HostClock& system_host_clock();

class RealtimePacing final : public pc::ClockPacing {
  public:
    explicit RealtimePacing(HostClock& clock);

    void power_on() override;
    pc::Ticks host_elapsed() override;
    pc::Ticks step(pc::Ticks now, pc::Ticks target) override;
    void not_the_programs(pc::Ticks since) override;
    pc::Ticks idle(pc::Machine& m, pc::HostBridge* host, std::optional<pc::Ticks> next) override;

  private:
    // The thread had run `cpu` by host time `host`.
    void look(pc::Ticks host, int64_t cpu);

    HostClock& clock_;
    int64_t start_ns_ = 0;
    // Host time at the last step, and at the last look at the thread's CPU
    // time (which was then looked_cpu_); the host time that the steps since
    // that look have counted as the program's work.
    pc::Ticks last_host_ = 0, looked_host_ = 0, counted_ = 0;
    int64_t looked_cpu_ = 0;
    // Idle: the host time up to which the clock may move without a wait (a
    // wake put off for events that allowed it).
    pc::Ticks served_to_ = 0;
};

}  // namespace host
