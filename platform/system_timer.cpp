#include "platform/system_timer.h"

#include <limits>

#include "platform/memory_map.h"

namespace pc {

namespace {

constexpr uint32_t kTimerHz = 1193180;
constexpr uint32_t kTicksOfDay = 0x0040 * 16 + 0x6C;
constexpr uint32_t kMidnightFlag = 0x0040 * 16 + 0x70;
constexpr uint32_t kTicksPerDay = 0x1800B0;

}  // namespace

SystemTimer::SystemTimer(Machine& m, IrqLine line) : Device(m), line_(line.driven_by(*this)) {
    claim_ports(0x40, 4,
                PortHandler{[this](uint16_t p) { return read_port(p); },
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
    mode_ = 3;
    high_next_ = false;
    read_high_next_ = false;
    latched_count_ = 0;
    pending_reads_.clear();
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
    event_ = machine_.scheduler().at(
        at,
        [this] {
            trace_event_runs();
            ++interrupts_;
            // Mode 3's output: a rising edge each period.
            line_.lower();
            line_.raise();
            schedule_next();
        },
        // Nothing outside the PC sees a tick: an idle machine may take it with
        // the next event due within a tick's time, in one wake of the host.
        period());
}

SystemTimer::Output SystemTimer::output_now() const {
    // In 64 bits while the product fits (the first two hours or so): the
    // 128-bit division is a library call, and programs read the count often.
    const Ticks elapsed = machine_.now() - start_;
    constexpr Ticks kNarrow = std::numeric_limits<Ticks>::max() / kTimerHz;
    const uint64_t clocks = elapsed >= 0 && elapsed <= kNarrow
                                ? uint64_t(elapsed * kTimerHz / kSecond)
                                : uint64_t(static_cast<__int128>(elapsed) * kTimerHz / kSecond);
    const uint32_t phase = uint32_t(clocks % reload_);
    if (mode_ == 3) {
        // A square wave: the counter runs down by two, twice a period, with
        // the output high in the first half.
        const uint32_t half = reload_ / 2;
        if (phase < half) return {uint16_t(reload_ - 2 * phase), true};
        return {uint16_t(reload_ - 2 * (phase - half)), false};
    }
    // The rate generator: down by one a clock, the output low for the last.
    const uint32_t count = reload_ - phase;
    return {uint16_t(count), count != 1};
}

void SystemTimer::latch_count() {
    const uint16_t count = output_now().count;
    pending_reads_.push_back(uint8_t(count));
    pending_reads_.push_back(uint8_t(count >> 8));
}

uint8_t SystemTimer::read_port(uint16_t port) {
    if (port != 0x40) return 0xFF;
    if (!pending_reads_.empty()) {
        const uint8_t v = pending_reads_.front();
        pending_reads_.erase(pending_reads_.begin());
        return v;
    }
    // No latch: the running count, low byte then high byte.
    if (!read_high_next_) latched_count_ = output_now().count;
    const uint8_t v = read_high_next_ ? uint8_t(latched_count_ >> 8) : uint8_t(latched_count_);
    read_high_next_ = !read_high_next_;
    return v;
}

void SystemTimer::write_port(uint16_t port, uint8_t value) {
    if (port == 0x43) {
        if ((value >> 6) == 3) {
            // Read-back: bit 1 selects counter 0; bit 4 clear latches its
            // status, bit 5 clear its count. Status comes out first.
            if (!(value & 0x02)) return;
            pending_reads_.clear();
            if (!(value & 0x10)) {
                const Output out = output_now();
                pending_reads_.push_back(uint8_t((out.high ? 0x80 : 0) | 0x30 | (mode_ << 1)));
            }
            if (!(value & 0x20)) latch_count();
            return;
        }
        if ((value >> 6) != 0) return;
        if ((value & 0x30) == 0) {
            latch_count();
            return;
        }
        mode_ = uint8_t((value >> 1) & 7);
        if (mode_ > 5) mode_ &= 3;  // 6 and 7 are 2 and 3
        high_next_ = false;
        read_high_next_ = false;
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
