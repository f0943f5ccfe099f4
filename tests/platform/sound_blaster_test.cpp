#include "platform/sound_blaster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/dma8237.h"
#include "platform/host/machine_builder.h"
#include "platform/pic8259.h"

namespace {

using pc::kMicrosecond;
using pc::Ticks;

// Sample i of the signal is the byte i mod 128 once the card has converted
// it, so every byte in memory tells which sample it was (and none is kFill).
class RampInput : public pc::AudioInput {
  public:
    void read(float* out, size_t frames, int channels, double rate) override {
        rates.push_back(rate);
        // The counter is cut to 0..127 and made an int before 128 is taken off, so the unsigned
        // value can't wrap. When next is 64 the signal is -64/128 = -0.5, which the card turns
        // back into byte 64.
        for (size_t i = 0; i < frames * size_t(channels); ++i, ++next)
            out[i] = float((int(next % 128) - 128) / 128.0);
    }
    // Belongs to the fixture's ramp and isn't set back by build(), so a rebuilt board may begin in
    // mid-ramp. Tests therefore compare with the first byte recorded, not with a fixed value.
    uint64_t next = 0;
    std::vector<double> rates;
};

class ConstantInput : public pc::AudioInput {
  public:
    explicit ConstantInput(float v) : value(v) {}
    void read(float* out, size_t frames, int channels, double) override {
        for (size_t i = 0; i < frames * size_t(channels); ++i) out[i] = value;
    }
    float value;
};

// Hands the reads on to an input the test keeps (and looks into).
class Borrowed : public pc::AudioInput {
  public:
    // The board takes ownership of its input through a unique_ptr; this wrapper is what it owns,
    // while the real input stays with the test. That input must remain alive for as long as the
    // card may read from it.
    explicit Borrowed(pc::AudioInput& input) : input_(input) {}
    void read(float* out, size_t frames, int channels, double rate) override {
        input_.read(out, frames, channels, rate);
    }

  private:
    pc::AudioInput& input_;
};

constexpr uint16_t kBase = 0x220;
constexpr uint32_t kBuffer = 0x30000;  // linear; page 3, offset 0
constexpr uint8_t kFill = 0xEE;

// The byte n samples after `first` on the ramp: ramp_after(120, 10) is 130 mod 128 = 2.
uint8_t ramp_after(uint8_t first, int n) {
    return uint8_t((first + n) % 128);
}

class SoundBlasterTest : public ::testing::Test {
  protected:
    void SetUp() override { build({}); }

    // Replaces the whole board, so pointers taken from the old one (machine, pic, dma, sb,
    // buffer()) are dead afterwards and are fetched anew here. Memory at kBuffer and irq_times
    // start fresh; `acknowledge` keeps its value. Without an input the ramp is used.
    void build(pc::SoundBlasterConfig cfg, pc::AudioInput* input = nullptr) {
        sb = nullptr;
        irq_times.clear();
        // The card and what it is wired to: the 8259 pair and the 8237 pair.
        board.reset();
        host::MachineSpec spec;
        spec.chips =
            host::Chips::only({&host::Chips::pic, &host::Chips::dma, &host::Chips::sound_card});
        spec.sb = cfg;
        board = host::build_machine(spec, std::make_unique<Borrowed>(input ? *input : ramp));
        machine = board->machine.get();
        // Taken before any port access, since each one would move the clock away from the moment
        // the input's samples are counted from.
        powered_on = machine->now();
        pic = board->pic;
        dma = board->dma;
        sb = board->sb;
        std::memset(machine->linear_ptr(kBuffer), kFill, 0x10000);
        // The interrupt handler on IRQ 5 counts, acknowledges if told to and
        // sends the end of interrupt.
        pc::FarPtr h = machine->register_native(0x1000, "sb irq", [this](pc::Regs&) {
            // The time is logged before the handler touches a port: those accesses take time, and
            // tests compare this value to the exact tick.
            irq_times.push_back(machine->now());
            if (acknowledge) in(kBase + 0xE);
            // Sent whether or not the card was acknowledged, so that with `acknowledge` off it is
            // the card's line that holds back the next interrupt, not a request still in service.
            out(0x20, 0x20);
        });
        // IRQ 5 arrives at vector 0x08 + 5 = 0x0D. The mask is then read and written back with bit
        // 5 cleared, leaving the other lines as they were.
        machine->set_vector(0x0D, h);
        out(0x21, uint8_t(in(0x21) & ~0x20));
    }
    void TearDown() override { pc::Machine::set_current(nullptr); }

    uint8_t in(uint16_t port) { return machine->port_read(port); }
    void out(uint16_t port, uint8_t v) { machine->port_write(port, v); }
    void wait(Ticks t) { machine->delay(t); }

    void dsp_write(uint8_t v) {
        // Bit 7 set means busy. The limit keeps a stuck DSP from hanging the test; after it the
        // byte is written anyway and the test's own checks fail.
        for (int i = 0; i < 1000 && (in(kBase + 0xC) & 0x80); ++i) {
        }
        out(kBase + 0xC, v);
    }
    bool dsp_reset() {
        out(kBase + 6, 1);
        wait(10 * kMicrosecond);
        out(kBase + 6, 0);
        // The data port is read only once bit 7 says a byte is waiting, since an empty queue would
        // just repeat its last byte. These polls also read the port that acknowledges the
        // interrupt.
        for (int i = 0; i < 200; ++i)
            if ((in(kBase + 0xE) & 0x80) && in(kBase + 0xA) == 0xAA) return true;
        return false;
    }
    // Channel 1 with `count` + 1 bytes at kBuffer in the given mode.
    void program_dma(uint16_t count, uint8_t mode = 0x45) {
        // The channel is masked while it is changed and opened last. The write to 0x0C resets the
        // low/high byte order, so the address and count that follow go in low byte first. The
        // count is one less than the bytes to move: 1023 means 1024.
        out(0x0A, 0x05);
        out(0x0C, 0);
        out(0x02, uint8_t(kBuffer & 0xFF));
        out(0x02, uint8_t((kBuffer >> 8) & 0xFF));
        out(0x83, uint8_t(kBuffer >> 16));
        out(0x03, uint8_t(count));
        out(0x03, uint8_t(count >> 8));
        out(0x0B, mode);
        out(0x0A, 0x01);
    }
    // Sends 0x24 with `length_minus_1`; returns the time the DSP started.
    Ticks start_input(uint16_t length_minus_1, uint8_t tc = 234) {
        // A sample lasts 256 - tc microseconds: 22 for 234, 100 for 156. The DSP starts on the
        // high length byte, the last one written, so the time returned is the one from which the
        // whole block is counted.
        dsp_write(0x40);
        dsp_write(tc);
        dsp_write(0x24);
        dsp_write(uint8_t(length_minus_1));
        dsp_write(uint8_t(length_minus_1 >> 8));
        return machine->now();
    }
    const uint8_t* buffer() { return machine->linear_ptr(kBuffer); }

    RampInput ramp;
    std::unique_ptr<host::MachineSetup> board;
    pc::Machine* machine = nullptr;
    Ticks powered_on = 0;  // the input's first sample is due then
    pc::Pic8259* pic = nullptr;
    pc::Dma8237* dma = nullptr;
    pc::SoundBlaster* sb = nullptr;
    std::vector<Ticks> irq_times;
    // When false, the handler leaves the card's line raised until the test reads kBase + 0xE
    // itself.
    bool acknowledge = true;
};

TEST_F(SoundBlasterTest, OnlyAOneThenZeroPulseResets) {
    // Polls rather than waits; the loop ends because each port read moves the clock. Any byte that
    // turns up decides the result, so a wrong answer fails as well as none.
    auto answered_within = [&](Ticks t) {
        Ticks until = machine->now() + t;
        while (machine->now() < until)
            if (in(kBase + 0xE) & 0x80) return in(kBase + 0xA) == 0xAA;
        return false;
    };
    out(kBase + 6, 0);  // a lone 0
    EXPECT_FALSE(answered_within(200 * kMicrosecond));
    out(kBase + 6, 1);  // 1 held, no 0 yet
    EXPECT_FALSE(answered_within(200 * kMicrosecond));
    EXPECT_TRUE(in(kBase + 0xC) & 0x80) << "busy while held in reset";
    out(kBase + 6, 0);  // ends a long enough pulse
    EXPECT_TRUE(answered_within(200 * kMicrosecond));

    out(kBase + 6, 1);  // a pulse of one bus cycle is too short
    out(kBase + 6, 0);
    EXPECT_FALSE(answered_within(200 * kMicrosecond));
}

TEST_F(SoundBlasterTest, AnswerComesAboutTwentyMicrosecondsAfterTheZero) {
    out(kBase + 6, 1);
    wait(10 * kMicrosecond);
    out(kBase + 6, 0);
    Ticks zero = machine->now();
    Ticks seen = 0;
    while (machine->now() - zero < 100 * kMicrosecond) {
        // Busy is read before the data status. If the DSP becomes ready between the two reads, the
        // loop breaks before the stale busy flag is checked; the other order could fail at that
        // moment.
        bool busy = in(kBase + 0xC) & 0x80;
        if (in(kBase + 0xE) & 0x80) {
            seen = machine->now();
            break;
        }
        EXPECT_TRUE(busy) << "write status is busy until the DSP is ready";
    }
    ASSERT_NE(seen, 0);
    EXPECT_GE(seen - zero, 20 * kMicrosecond);
    EXPECT_LE(seen - zero, 22 * kMicrosecond);
    EXPECT_EQ(in(kBase + 0xA), 0xAA);
    EXPECT_FALSE(in(kBase + 0xE) & 0x80) << "queue empty after the read";
    EXPECT_EQ(in(kBase + 0xA), 0xAA) << "an empty queue repeats the last byte";
}

TEST_F(SoundBlasterTest, BusyAfterEachWriteAndUnpolledBytesAreLost) {
    ASSERT_TRUE(dsp_reset());
    EXPECT_FALSE(in(kBase + 0xC) & 0x80);
    out(kBase + 0xC, 0x40);
    EXPECT_TRUE(in(kBase + 0xC) & 0x80) << "busy just after a write";
    wait(5 * kMicrosecond);
    EXPECT_FALSE(in(kBase + 0xC) & 0x80);
    // 200 is the argument that the earlier 0x40 waits for. Had the second 0x40 been taken instead
    // of dropped, the 100 sent below would become the time constant.
    out(kBase + 0xC, 200);
    out(kBase + 0xC, 0x40);  // written while busy: dropped
    wait(5 * kMicrosecond);
    EXPECT_EQ(sb->time_constant(), 200);
    dsp_write(100);  // taken as a command byte, not as a time constant
    EXPECT_EQ(sb->time_constant(), 200);

    dsp_write(0xE1);
    ASSERT_TRUE(in(kBase + 0xE) & 0x80);
    EXPECT_EQ(in(kBase + 0xA), 2);
    EXPECT_EQ(in(kBase + 0xA), 1);
}

TEST_F(SoundBlasterTest, TimeConstant234SamplesAt45454HzAndInterruptsOnTime) {
    ASSERT_TRUE(dsp_reset());
    dsp_write(0xD1);  // the speaker has no say in recording
    program_dma(1023);
    Ticks t0 = start_input(1023, 234);
    EXPECT_NEAR(sb->sample_rate(), 45454.545, 0.001);
    Ticks end = t0 + 1024 * 22 * kMicrosecond;
    // Stops one tick before the end and then takes that last tick alone, which pins the interrupt
    // to the exact tick: 1024 samples of 22 us, 22528 us after the start.
    wait(end - 1 - machine->now());
    EXPECT_TRUE(irq_times.empty());
    EXPECT_TRUE(sb->transferring());
    wait(1);
    ASSERT_EQ(irq_times.size(), 1u);
    EXPECT_EQ(irq_times[0], end);
    EXPECT_FALSE(sb->transferring());
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(buffer()[i], ramp_after(buffer()[0], i)) << i;
    EXPECT_EQ(buffer()[1024], kFill);
    ASSERT_FALSE(ramp.rates.empty());
    for (double r : ramp.rates) EXPECT_NEAR(r, 1000000.0 / 22, 1e-6);
    EXPECT_EQ(dma->current_count(1), 0xFFFFu) << "the 8237 reached terminal count";
}

TEST_F(SoundBlasterTest, DspStopsAtItsOwnCountWhenThe8237WasGivenMore) {
    ASSERT_TRUE(dsp_reset());
    program_dma(1999);
    Ticks t0 = start_input(99, 156);  // 100 us a byte
    wait(t0 + 100 * 100 * kMicrosecond - machine->now());
    ASSERT_EQ(irq_times.size(), 1u);
    EXPECT_EQ(irq_times[0], t0 + 100 * 100 * kMicrosecond);
    EXPECT_NE(buffer()[99], kFill);
    EXPECT_EQ(buffer()[100], kFill);
    EXPECT_EQ(dma->current_count(1), 1999u - 100) << "the channel keeps its leftover count";
    // kBuffer lies at offset 0 of its page, so the channel's address equals the number of bytes
    // moved.
    EXPECT_EQ(dma->current_address(1), 100u);
    wait(100 * 100 * kMicrosecond);
    EXPECT_EQ(buffer()[100], kFill) << "nothing after the DSP stopped";
}

TEST_F(SoundBlasterTest, RefusedBytesAreLostButTheInterruptComesOnTime) {
    struct Case {
        const char* what;
        uint16_t dma_count;
        uint8_t mode;
        bool unmask;
        // With a count of 49 the 8237 accepts 50 bytes and refuses the other 150, yet the DSP
        // still counts all 200 and interrupts after 20 ms.
        int bytes_landed;
    };
    const Case cases[] = {
        {"masked channel", 199, 0x45, false, 0},
        {"read-from-memory mode", 199, 0x49, true, 0},
        {"8237 told fewer bytes", 49, 0x45, true, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build({});
        ASSERT_TRUE(dsp_reset());
        program_dma(c.dma_count, c.mode);
        if (!c.unmask) out(0x0A, 0x05);
        Ticks t0 = start_input(199, 156);
        wait(t0 + 200 * 100 * kMicrosecond - machine->now());
        ASSERT_EQ(irq_times.size(), 1u);
        EXPECT_EQ(irq_times[0], t0 + 200 * 100 * kMicrosecond);
        // Counts up to the first untouched byte, which works because the ramp never produces
        // kFill.
        int landed = 0;
        while (landed < 0x10000 && buffer()[landed] != kFill) ++landed;
        EXPECT_EQ(landed, c.bytes_landed);
    }
}

TEST_F(SoundBlasterTest, NoSecondInterruptUntilReadStatusIsRead) {
    acknowledge = false;
    ASSERT_TRUE(dsp_reset());
    program_dma(9);
    Ticks t0 = start_input(9, 156);
    wait(t0 + 10 * 100 * kMicrosecond - machine->now());
    ASSERT_EQ(irq_times.size(), 1u);
    EXPECT_TRUE(sb->interrupt_line());

    program_dma(9);
    t0 = start_input(9, 156);
    // Twice the length of the transfer, so it has certainly ended. Its status polls in dsp_write
    // use kBase + 0xC, which doesn't acknowledge the interrupt.
    wait(t0 + 20 * 100 * kMicrosecond - machine->now());
    EXPECT_EQ(irq_times.size(), 1u) << "the line never dropped, so no new edge";

    in(kBase + 0xE);
    EXPECT_FALSE(sb->interrupt_line());
    program_dma(9);
    t0 = start_input(9, 156);
    wait(t0 + 10 * 100 * kMicrosecond - machine->now());
    // Two, not three: the interrupt of the second transfer was lost, not saved up for when the
    // line dropped.
    EXPECT_EQ(irq_times.size(), 2u);
}

TEST_F(SoundBlasterTest, ResetEndsTheTransferAndDropsThePendingInterrupt) {
    ASSERT_TRUE(dsp_reset());
    program_dma(999);
    Ticks t0 = start_input(999, 156);
    // Half a period past sample 300, so the reset falls between two samples and the expected 300
    // doesn't hang on a boundary.
    wait(t0 + 300 * 100 * kMicrosecond + 50 * kMicrosecond - machine->now());
    ASSERT_TRUE(dsp_reset());
    EXPECT_FALSE(sb->transferring());
    wait(1000 * 100 * kMicrosecond);
    EXPECT_TRUE(irq_times.empty());
    int landed = 0;
    while (buffer()[landed] != kFill) ++landed;
    EXPECT_EQ(landed, 300) << "bytes sampled before the reset reached memory";

    // A raised line that the reset drops is never delivered.
    out(0x21, uint8_t(in(0x21) | 0x20));
    // With IRQ 5 masked at the 8259 the handler can't run and acknowledge, so the line is still up
    // when the transfer ends.
    program_dma(9);
    t0 = start_input(9, 156);
    wait(t0 + 10 * 100 * kMicrosecond - machine->now());
    EXPECT_TRUE(sb->interrupt_line());
    ASSERT_TRUE(dsp_reset());
    out(0x21, uint8_t(in(0x21) & ~0x20));
    wait(kMicrosecond);
    EXPECT_TRUE(irq_times.empty());
}

TEST_F(SoundBlasterTest, SamplesAreUnsignedWithRoundingAndClipping) {
    struct Case {
        float in;
        uint8_t out;
    };
    // 0.004 gives 128.512 and rounds to 129, -0.003 gives 127.616 and rounds to 128, and 1.0 gives
    // 256, clipped to 255.
    const Case cases[] = {{0.0f, 128},    {0.5f, 192},         {-0.5f, 64}, {-1.0f, 0},
                          {1.0f, 255},    {2.0f, 255},         {-3.0f, 0},  {0.004f, 129},
                          {-0.003f, 128}, {std::nanf(""), 128}};
    for (const Case& c : cases) {
        ConstantInput input(c.in);
        build({}, &input);
        ASSERT_TRUE(dsp_reset());
        program_dma(3);
        Ticks t0 = start_input(3, 156);
        wait(t0 + 4 * 100 * kMicrosecond - machine->now());
        EXPECT_EQ(buffer()[0], c.out) << c.in;
        EXPECT_EQ(buffer()[3], c.out) << c.in;
    }
}

// The conversion runs several samples at a time; every byte is still the
// plain formula's: round(x * 128 + 128), halves up, clipped to 0..255, NaN
// as silence, on a table around each code's boundaries and beyond full scale.
TEST_F(SoundBlasterTest, EveryConvertedByteIsTheFormulas) {
    class TableInput : public pc::AudioInput {
      public:
        void read(float* out, size_t frames, int channels, double) override {
            for (size_t i = 0; i < frames * size_t(channels); ++i)
                out[i] = values[next++ % values.size()];
        }
        std::vector<float> values;
        size_t next = 0;
    };
    TableInput input;
    for (int k = -2; k <= 258; ++k) {
        // The input halfway between codes k - 1 and k, tried with its nearest float on either
        // side. For k = 1 it is -127.5/128, which gives 1, while the float just below gives 0.
        // Values of k under 0 and over 255 test the clipping.
        const float boundary = float((k - 128.5) / 128.0);
        input.values.push_back(std::nextafter(boundary, -10.0f));
        input.values.push_back(boundary);
        input.values.push_back(std::nextafter(boundary, 10.0f));
    }
    for (float v :
         {std::nanf(""), -std::nanf(""), INFINITY, -INFINITY, 0.0f, -0.0f, 1e-30f, 3e38f, -3e38f})
        input.values.push_back(v);
    auto formula = [](float x) {
        // Adding 128.5 and cutting off the fraction rounds halves up. Clipping comes before the
        // cast, as an infinity can't be converted to int. Only NaN differs from itself, so it
        // becomes 0 and ends as 128.
        float v = (x == x ? x : 0.0f) * 128.0f + 128.5f;
        v = v < 0.0f ? 0.0f : v > 255.0f ? 255.0f : v;
        return uint8_t(int(v));
    };
    build({}, &input);
    ASSERT_TRUE(dsp_reset());
    // The table has 261 * 3 + 9 = 792 values, so 829 bytes are recorded: the input wraps to its
    // start, and the odd length leaves a partial group at the end of a conversion done in groups.
    const uint16_t count = uint16_t(input.values.size() + 37);
    program_dma(uint16_t(count - 1));
    Ticks t0 = start_input(uint16_t(count - 1), 156);
    wait(t0 + Ticks(count + 1) * 100 * kMicrosecond - machine->now());
    // Byte i matches value i only if the card took nothing from the input before the transfer
    // started.
    for (size_t i = 0; i < count; ++i)
        ASSERT_EQ(buffer()[i], formula(input.values[i % input.values.size()]))
            << "sample " << i << ": " << input.values[i % input.values.size()];
}

TEST_F(SoundBlasterTest, SoundBetweenTransfersPassesUnrecorded) {
    ASSERT_TRUE(dsp_reset());
    program_dma(9);
    Ticks t0 = start_input(9, 156);
    wait(t0 + 10 * 100 * kMicrosecond - machine->now());
    uint8_t first = buffer()[0];
    EXPECT_EQ(buffer()[9], ramp_after(first, 9));
    // 25 sample periods pass before the next transfer starts.
    Ticks next = t0 + 35 * 100 * kMicrosecond;
    // Wakes 40 us early to leave time for the port writes that set up the next transfer.
    wait(next - machine->now() - 40 * kMicrosecond);
    program_dma(9);
    Ticks t1 = start_input(9, 156);
    wait(t1 + 10 * 100 * kMicrosecond - machine->now());
    // The input's samples lie one period apart from power-on, and each
    // transfer records from the one due at its start: the fraction of a
    // period between the two grids is kept, not lost at every transfer.
    const Ticks period = 100 * kMicrosecond;
    // Each time is divided on its own to count the input's sample points between the two starts.
    // Starts at 0.9 and 35.1 periods give 35, though they are only 34.2 periods apart.
    int periods = int((t1 - powered_on) / period - (t0 - powered_on) / period);
    EXPECT_GE(periods, 34);
    EXPECT_EQ(buffer()[0], ramp_after(first, periods));
}

TEST_F(SoundBlasterTest, TheInputKeepsTheCardsClockOverManyTransfers) {
    // Transfers of 64 samples started a fraction of a period after the last
    // ended, as a program's interrupt handler does: over a thousand of them
    // the input moves on by the card's time, to within one sample.
    ASSERT_TRUE(dsp_reset());
    const Ticks period = 100 * kMicrosecond;
    Ticks t0 = 0;
    for (int i = 0; i < 1000; ++i) {
        program_dma(63);
        Ticks t = start_input(63, 156);
        if (i == 0) t0 = t;
        // The 37 us past the end make each transfer start at a different point within a sample
        // period.
        wait(64 * period + 37 * kMicrosecond);
    }
    const double card_samples = double(machine->now() - t0) / double(period);
    // The first term is the sound that passed before the first start. Losing just a hundredth of a
    // sample per transfer would add up to 10 over the thousand, well outside the tolerance.
    EXPECT_NEAR(double(ramp.next), double(t0 - powered_on) / double(period) + card_samples, 1.5);
}

TEST_F(SoundBlasterTest, PauseHoldsTheTransferAndContinueResumesIt) {
    ASSERT_TRUE(dsp_reset());
    program_dma(99);
    Ticks t0 = start_input(99, 156);
    wait(t0 + 40 * 100 * kMicrosecond - machine->now());
    dsp_write(0xD0);
    Ticks paused_at = machine->now();
    wait(5000 * kMicrosecond);
    EXPECT_TRUE(sb->paused());
    EXPECT_EQ(sb->bytes_counted(), 40u);
    EXPECT_TRUE(irq_times.empty());
    dsp_write(0xD4);
    Ticks resumed_at = machine->now();
    EXPECT_FALSE(sb->paused());
    EXPECT_EQ(sb->bytes_counted(), 40u);
    // The 60 remaining samples each take a full period from the resume; the part of a period that
    // had run when the pause came isn't credited.
    wait(60 * 100 * kMicrosecond - 1);
    EXPECT_TRUE(irq_times.empty());
    wait(1);
    ASSERT_EQ(irq_times.size(), 1u);
    EXPECT_EQ(irq_times[0], resumed_at + 60 * 100 * kMicrosecond);
    EXPECT_GT(resumed_at - paused_at, 5000 * kMicrosecond);
    // The ramp goes on unbroken across the pause, so the 50 periods of waiting used up no input,
    // unlike the time between two transfers.
    EXPECT_EQ(buffer()[99], ramp_after(buffer()[0], 99));
    EXPECT_EQ(buffer()[100], kFill);
}

TEST_F(SoundBlasterTest, ProgressReachesThe8237BeforeTheEnd) {
    // At a DSP port access...
    ASSERT_TRUE(dsp_reset());
    program_dma(999);
    Ticks t0 = start_input(999, 156);
    wait(t0 + 250 * 100 * kMicrosecond - machine->now());
    in(kBase + 0xE);
    EXPECT_EQ(dma->current_count(1), 999u - 250);

    // ...and at the catch-up interval without any.
    pc::SoundBlasterConfig cfg;
    // Ten samples at 100 us each, so the 8237's count may lag the DSP by about that many when no
    // port is touched.
    cfg.catch_up_interval = 1000 * kMicrosecond;
    build(cfg);
    ASSERT_TRUE(dsp_reset());
    program_dma(999);
    t0 = start_input(999, 156);
    wait(t0 + 255 * 100 * kMicrosecond - machine->now());
    uint32_t moved = 999u - dma->current_count(1);
    // 255 samples are due by now; one interval's lag would leave 245, and the bound allows a
    // little more.
    EXPECT_GE(moved, 240u);
    EXPECT_LE(moved, 255u);
    wait(t0 + 1000 * 100 * kMicrosecond - machine->now());
    ASSERT_EQ(irq_times.size(), 1u);
    // The catch-up interval affects only when progress shows, not the time of the interrupt.
    EXPECT_EQ(irq_times[0], t0 + 1000 * 100 * kMicrosecond);
    EXPECT_EQ(dma->current_count(1), 0xFFFFu);
}

}  // namespace

namespace {

void spin_a_millisecond() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < end) {
    }
}

// An input that takes the host a millisecond for each read, as a capture
// device's queue and resampler may on a busy host.
class SlowInput : public pc::AudioInput {
  public:
    void read(float* out, size_t frames, int channels, double) override {
        if (slow) spin_a_millisecond();
        std::fill_n(out, frames * size_t(channels), 0.0f);
        ++reads;
    }
    bool slow = false;
    int reads = 0;
};

// A host whose every look (keys, a window's refresh) takes a millisecond.
class SlowHost : public pc::HostBridge {
  public:
    void poll(pc::Machine&) override { spin_a_millisecond(); }
    void wait_until(pc::Machine& m, Ticks until) override {
        const Ticks ahead = until - m.host_elapsed();
        if (ahead > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ahead));
    }
    bool wait_for_input(pc::Machine&) override { return false; }
};

}  // namespace

TEST(SoundBlasterRealtime, TheHostsWorkDoesNotDelayTheRestartAtTheInterrupt) {
    // On the realtime clock a program restarts the card when the block
    // ends (here in its interrupt handler, as freqtide-sb's does when the
    // next block is armed, else its loop once it has armed one). What the
    // host does meanwhile (the card's input read for the block that ended,
    // its own look at keys and window between the event and the handler)
    // is no time of the emulated CPU's: the restart comes after the
    // program's own bus cycles, not after the host's millisecond, and the
    // blocks keep their period.
    for (const bool slow_input : {true, false}) {
        SCOPED_TRACE(slow_input ? "a costly input" : "a costly look at the host");
        SlowInput input;
        input.slow = slow_input;
        SlowHost slow_host;
        host::MachineSpec spec;
        spec.chips =
            host::Chips::only({&host::Chips::pic, &host::Chips::dma, &host::Chips::sound_card});
        spec.machine.clock = pc::ClockMode::Realtime;
        auto board = host::build_machine(spec, std::make_unique<Borrowed>(input));
        pc::Machine& m = *board->machine;
        pc::Machine::set_current(&m);
        if (!slow_input) m.attach_host(&slow_host);
        auto dsp_write = [&](uint8_t v) {
            for (int i = 0; i < 1000 && (m.port_read(kBase + 0xC) & 0x80); ++i) {
            }
            m.port_write(kBase + 0xC, v);
        };
        std::vector<Ticks> ends, starts;
        // 64 samples of 100 us a block.
        auto restart = [&] {
            m.port_write(0x0A, 0x05);
            m.port_write(0x0C, 0);
            m.port_write(0x02, uint8_t(kBuffer & 0xFF));
            m.port_write(0x02, uint8_t((kBuffer >> 8) & 0xFF));
            m.port_write(0x83, uint8_t(kBuffer >> 16));
            m.port_write(0x03, 63);
            m.port_write(0x03, 0);
            m.port_write(0x0B, 0x45);
            m.port_write(0x0A, 0x01);
            dsp_write(0x24);
            dsp_write(63);
            dsp_write(0);
            starts.push_back(m.now());
        };
        const pc::FarPtr h = m.register_native(0x1000, "sb irq", [&](pc::Regs&) {
            ends.push_back(m.now());
            m.port_read(kBase + 0xE);
            m.port_write(0x20, 0x20);
            if (ends.size() < 40) restart();
        });
        m.set_vector(0x0D, h);
        m.port_write(0x21, uint8_t(m.port_read(0x21) & ~0x20));
        dsp_write(0x40);
        dsp_write(156);
        restart();
        while (ends.size() < 40) m.idle();
        m.attach_host(nullptr);
        ASSERT_GE(input.reads, 40);
        // The time from each block's end to the next start: the handler's
        // few dozen bus cycles. The median, as a busy host may preempt a
        // handler now and then.
        std::vector<Ticks> gaps;
        for (size_t i = 0; i + 1 < ends.size(); ++i) gaps.push_back(starts[i + 1] - ends[i]);
        std::sort(gaps.begin(), gaps.end());
        EXPECT_LT(gaps[gaps.size() / 2], 200 * kMicrosecond)
            << "the host's millisecond delayed the restart";
        pc::Machine::set_current(nullptr);
    }
}
