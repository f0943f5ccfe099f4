#include "platform/system_timer.h"

#include <gtest/gtest.h>

#include "platform/host/machine_builder.h"

namespace pc {
namespace {

// A board with the 8259 pair and the system timer; the clock is moved by
// hand, so the counter stands where the test puts it.
class SystemTimerTest : public ::testing::Test {
  protected:
    SystemTimerTest() {
        host::MachineSpec spec;
        spec.chips = host::Chips::only({&host::Chips::pic, &host::Chips::system_timer});
        spec.machine.port_cost = 0;  // reads must not move the counter
        board = host::build_machine(spec, nullptr);
    }
    Machine& m() { return *board->machine; }
    // Moves the clock to `clocks` timer clocks (1193180 Hz) after power-on.
    void at_clock(uint64_t clocks) {
        const Ticks t = Ticks((static_cast<__int128>(clocks) * kSecond + 1193180 - 1) / 1193180);
        m().delay(t - m().now());
    }
    uint16_t read_count() {
        const uint8_t low = m().port_read(0x40);
        return uint16_t(low | (m().port_read(0x40) << 8));
    }

    std::unique_ptr<host::MachineSetup> board;
};

// The BIOS runs counter 0 in mode 3 with a reload of 65536: a square wave
// whose counter runs down by two, twice a period, the output high in the
// first half. What a program reads back at points of the period:
struct Point {
    uint64_t clocks;
    uint16_t count;
    bool high;
};
const Point kSquareWave[] = {
    {0, 0x0000, true},  // just reloaded: 65536 reads as 0
    {1, 0xFFFE, true},         {1000, 0x10000 - 2000, true},
    {32767, 0x0002, true},     {32768, 0x0000, false},  // second half: reloaded again, output low
    {32769, 0xFFFE, false},    {65535, 0x0002, false},
    {65536 + 5, 0xFFF6, true},  // the next period
};

TEST_F(SystemTimerTest, CounterLatchAndReadBackFollowTheSquareWave) {
    for (const Point& p : kSquareWave) {
        SCOPED_TRACE(p.clocks);
        at_clock(p.clocks);
        m().port_write(0x43, 0x00);  // latch counter 0
        EXPECT_EQ(read_count(), p.count);
        m().port_write(0x43, 0xC2);  // read back counter 0: status, count
        const uint8_t status = m().port_read(0x40);
        EXPECT_EQ(bool(status & 0x80), p.high);
        EXPECT_EQ(status & 0x3F, 0x36);  // low byte then high byte, mode 3, binary
        EXPECT_EQ(read_count(), p.count);
    }
}

TEST_F(SystemTimerTest, ALatchedCountHoldsWhileTheCounterRuns) {
    at_clock(100);
    m().port_write(0x43, 0x00);
    at_clock(5000);
    EXPECT_EQ(read_count(), 0x10000 - 200);
    // Without a latch, the count reads as it runs.
    EXPECT_EQ(read_count(), 0x10000 - 10000);
}

TEST_F(SystemTimerTest, RateGeneratorCountsDownByOne) {
    m().port_write(0x43, 0x34);  // counter 0, low then high, mode 2
    m().port_write(0x40, 0x00);
    m().port_write(0x40, 0x10);  // reload 0x1000, from now
    const uint64_t start = uint64_t(static_cast<__int128>(m().now()) * 1193180 / kSecond);
    at_clock(start + 0x0FFF);
    m().port_write(0x43, 0xC2);
    EXPECT_FALSE(m().port_read(0x40) & 0x80);  // low for the last clock
    EXPECT_EQ(read_count(), 1);
}

}  // namespace
}  // namespace pc
