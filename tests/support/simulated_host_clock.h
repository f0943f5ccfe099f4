#pragma once
// A host whose clocks move only when the test says: a stall (the thread
// descheduled or the process stopped) moves its monotonic time, work moves
// that and the thread's CPU time, and a sleep returns at once with the time
// it asked for gone by. What the realtime pacing makes of a stall or of a
// batch of events then comes out the same on a busy host as on an idle one.

#include "platform/host/realtime_pacing.h"

namespace test_support {

class SimulatedHostClock final : public host::HostClock {
  public:
    pc::Ticks monotonic() override { return now_; }
    pc::Ticks thread_cpu() override { return cpu_; }
    void sleep_for(pc::Ticks duration) override {
        if (duration > 0) now_ += duration;
    }
    // The thread stood still while the host's time went on.
    void stall(pc::Ticks duration) { now_ += duration; }
    // The thread ran for `duration`.
    void work(pc::Ticks duration) {
        now_ += duration;
        cpu_ += duration;
    }

  private:
    // Not zero, as no host's clock is at power-on.
    pc::Ticks now_ = 1000 * pc::kMillisecond;
    pc::Ticks cpu_ = 10 * pc::kMillisecond;
};

}  // namespace test_support
