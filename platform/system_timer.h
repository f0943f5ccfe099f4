// The PC's system timer: channel 0 of the motherboard's 8253 at ports
// 0x40-0x43, interrupting on line 0 about 18.2 times a second, and the
// BIOS's INT 08h handler that counts the ticks of the day at 0040:006C and
// calls the user hook INT 1Ch. Its ticks are also what wakes an idle CPU
// with nothing else to do, so a program's timed waits end on time. The
// counter reads back as an 8254's does (latch and read-back commands), so a
// program can time itself finer than a tick.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/isa_bus.h"
#include "platform/machine.h"
#include "platform/scheduler.h"

namespace pc {

class SystemTimer : public Device {
  public:
    // Its output drives `line` (the system board wires it to line 0).
    SystemTimer(Machine& m, IrqLine line);
    ~SystemTimer() override;
    const char* name() const override { return "system timer"; }
    void reset() override;

    uint32_t ticks_of_day() const;
    uint64_t interrupts() const { return interrupts_; }
    // The period of line 0, for the reload value in force (65536 counts).
    Ticks period() const;

  private:
    struct Output {
        uint16_t count;
        bool high;
    };
    Output output_now() const;
    void latch_count();
    void schedule_next();
    uint8_t read_port(uint16_t port);
    void write_port(uint16_t port, uint8_t value);

    IrqLine line_;
    Scheduler::EventId event_ = 0;
    uint64_t tick_ = 0;
    Ticks start_ = 0;
    uint32_t reload_ = 0x10000;
    uint8_t mode_ = 3;
    bool high_next_ = false;
    bool read_high_next_ = false;
    uint16_t latched_count_ = 0;
    std::vector<uint8_t> pending_reads_;
    uint8_t low_ = 0;
    uint64_t interrupts_ = 0;
};

}  // namespace pc
