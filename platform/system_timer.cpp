#include "platform/system_timer.h"

#include "platform/memory_map.h"
#include "platform/pic8259.h"

namespace pc {

namespace {

constexpr uint32_t kTimerHz = 1193180;
constexpr uint32_t kTicksOfDay = 0x0040 * 16 + 0x6C;
constexpr uint32_t kMidnightFlag = 0x0040 * 16 + 0x70;
constexpr uint32_t kTicksPerDay = 0x1800B0;

}  // namespace

SystemTimer::SystemTimer(Machine& m, Pic8259& pic) : Device(m), pic_(pic) {
    claim_ports(0x40, 4,
                PortHandler{[](uint16_t) -> uint8_t { return 0; },
                            [this](uint16_t p, uint8_t v) { write_port(p, v); }});
    FarPtr handler = machine_.register_native(layout::kBiosSeg, "bios: int 08h", [this](Regs& r) {
        uint32_t ticks =
            machine_.read16(kTicksOfDay) | (uint32_t(machine_.read16(kTicksOfDay + 2)) << 16);
        if (++ticks >= kTicksPerDay) {
            ticks = 0;
            machine_.write8(kMidnightFlag, 1);
        }
        machine_.write16(kTicksOfDay, uint16_t(ticks));
        machine_.write16(kTicksOfDay + 2, uint16_t(ticks >> 16));
        Regs hook = r;
        machine_.software_interrupt(0x1C, hook);
        machine_.port_write(0x20, 0x20);
    });
    machine_.set_vector(0x08, handler);
    reset();
}

SystemTimer::~SystemTimer() {
    machine_.scheduler().cancel(event_);
}

void SystemTimer::reset() {
    machine_.scheduler().cancel(event_);
    reload_ = 0x10000;
    high_next_ = false;
    start_ = machine_.now();
    tick_ = 0;
    schedule_next();
}

Ticks SystemTimer::period() const {
    return Ticks(reload_) * kSecond / kTimerHz;
}

uint32_t SystemTimer::ticks_of_day() const {
    auto& m = const_cast<Machine&>(machine_);
    return m.read16(kTicksOfDay) | (uint32_t(m.read16(kTicksOfDay + 2)) << 16);
}

void SystemTimer::schedule_next() {
    ++tick_;
    Ticks at = start_ +
               Ticks((static_cast<__int128>(tick_) * reload_ * kSecond + kTimerHz - 1) / kTimerHz);
    event_ = machine_.scheduler().at(at, [this] {
        ++interrupts_;
        // Mode 3's output: a rising edge each period.
        pic_.lower(0);
        pic_.raise(0);
        schedule_next();
    });
}

void SystemTimer::write_port(uint16_t port, uint8_t value) {
    if (port == 0x43) {
        if ((value >> 6) == 0) high_next_ = false;
        return;
    }
    if (port != 0x40) return;
    if (!high_next_) {
        low_ = value;
        high_next_ = true;
        return;
    }
    high_next_ = false;
    uint32_t count = uint32_t(low_ | (value << 8));
    reload_ = count ? count : 0x10000;
    machine_.scheduler().cancel(event_);
    start_ = machine_.now();
    tick_ = 0;
    schedule_next();
}

}  // namespace pc
