// The emulated Pro Audio Spectrum and its resident driver, driven through
// ports and interrupts as a program would.
#include "platform/pas_card.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/dma8237.h"
#include "platform/dos.h"
#include "platform/host/machine_builder.h"
#include "platform/keyboard.h"
#include "platform/machine.h"
#include "platform/pas_driver.h"
#include "platform/pic8259.h"

namespace {

using pc::Regs;

// A ramp that counts up by one step per sample frame, the right side
// negated, so that every sample's position in the stream can be read back.
class Ramp : public pc::AudioInput {
  public:
    void read(float* out, size_t frames, int channels, double rate) override {
        last_rate = rate;
        for (size_t i = 0; i < frames; ++i) {
            float v = float(next++) / 32767.0f;
            for (int c = 0; c < channels; ++c) *out++ = c == 0 ? v : -v;
        }
    }
    int next = 1;
    double last_rate = 0;
};

// A fixed list of input values, repeated.
class Values : public pc::AudioInput {
  public:
    explicit Values(std::vector<float> v) : values(std::move(v)) {}
    void read(float* out, size_t frames, int channels, double) override {
        for (size_t i = 0; i < frames * size_t(channels); ++i)
            out[i] = values[next++ % values.size()];
    }
    std::vector<float> values;
    size_t next = 0;
};

// Hands the reads on to an input the test keeps (and looks into).
class Borrowed : public pc::AudioInput {
  public:
    explicit Borrowed(pc::AudioInput& input) : input_(input) {}
    void read(float* out, size_t frames, int channels, double rate) override {
        input_.read(out, frames, channels, rate);
    }

  private:
    pc::AudioInput& input_;
};

// The card (with its driver unless configured away) and what it is wired
// to or calls on: the 8259 pair, the 8237 pair, the keyboard and DOS.
std::unique_ptr<host::MachineSetup> pas_board(const pc::PasConfig& config, pc::AudioInput& input) {
    host::MachineSpec spec;
    spec.card = host::Card::ProAudioSpectrum;
    spec.pas = config;
    spec.chips = host::Chips::only({&host::Chips::pic, &host::Chips::dma, &host::Chips::keyboard,
                                    &host::Chips::dos, &host::Chips::sound_card});
    return host::build_machine(spec, std::make_unique<Borrowed>(input));
}

struct PasMachine {
    explicit PasMachine(pc::PasConfig cfg = {}, pc::AudioInput* input = nullptr)
        : config(cfg),
          board(pas_board(cfg, input ? *input : ramp)),
          m(*board->machine),
          dma(board->dma),
          driver(board->pas_driver),
          card(board->pas) {
        pc::Machine::set_current(&m);
    }
    ~PasMachine() { pc::Machine::set_current(nullptr); }

    uint16_t port(uint16_t reg) const { return uint16_t(reg ^ (config.base ^ 0x388)); }
    void out(uint16_t reg, uint8_t v) { m.port_write(port(reg), v); }
    uint8_t in(uint16_t reg) { return m.port_read(port(reg)); }

    // Records into an 8 KB auto-initialize buffer at 0x40000 on channel 1,
    // one interrupt per 1 KB division, acknowledged as a driver must.
    void start_recording(uint16_t divisor, bool mono) {
        pc::FarPtr handler = m.register_native(0x1000, "test pas irq", [this](Regs&) {
            uint8_t status = in(0x0B89);
            if (status & 0x08) {
                ++interrupts;
                times.push_back(m.now());
            }
            out(0x0B89, status);
            m.port_write(0x20, 0x20);
        });
        m.set_vector(0x0F, handler);
        m.port_write(0x0A, 0x05);  // mask channel 1
        m.port_write(0x0B, 0x55);  // single, auto-init, write, channel 1
        m.port_write(0x83, 0x04);
        m.port_write(0x0C, 0);
        m.port_write(0x02, 0x00);
        m.port_write(0x02, 0x00);
        m.port_write(0x03, 0xFF);
        m.port_write(0x03, 0x1F);  // 8192 bytes
        m.port_write(0x0A, 0x01);
        out(0x138B, 0x36);
        out(0x1388, uint8_t(divisor));
        out(0x1388, uint8_t(divisor >> 8));
        out(0x138B, 0x74);
        out(0x1389, 0x00);
        out(0x1389, 0x04);  // 1024 DMA cycles
        m.port_write(0x21, uint8_t(m.port_read(0x21) & ~0x80));
        out(0x0B8B, 0x08);
        out(0x8389, 0x04);  // 16-bit samples
        out(0x0F8A, uint8_t(0xC0 | (mono ? 0x20 : 0)));
        out(0x0B8A, 0xC0);
    }

    void run_for(pc::Ticks t) {
        pc::Ticks end = m.now() + t;
        while (m.now() < end) m.idle();
    }

    int16_t sample_at(uint32_t byte) { return int16_t(m.read16(0x40000 + byte)); }

    pc::PasConfig config;
    Ramp ramp;
    std::unique_ptr<host::MachineSetup> board;
    pc::Machine& m;
    pc::Dma8237* dma = nullptr;
    pc::PasDriver* driver = nullptr;
    pc::PasCard* card = nullptr;
    int interrupts = 0;
    std::vector<pc::Ticks> times;
};

TEST(PasCard, DivisionsEndAtTheSampleClock) {
    PasMachine pas;
    pas.start_recording(27, true);  // 1193180 / 27 = 44192.6 Hz
    pas.run_for(100 * pc::kMillisecond);
    // 512 samples of two bytes per division.
    double per_division = 512.0 / (1193180.0 / 27.0);
    EXPECT_NEAR(pas.interrupts, 0.1 / per_division, 1.0);
    ASSERT_GE(pas.times.size(), 3u);
    double gap = double(pas.times[2] - pas.times[1]) / pc::kSecond;
    EXPECT_NEAR(gap, per_division, 2e-6);
    EXPECT_NEAR(pas.ramp.last_rate, 1193180.0 / 27.0, 1e-6);
}

TEST(PasCard, SamplesArriveInOrderAndWrapWithTheBuffer) {
    PasMachine pas;
    pas.start_recording(27, true);
    // 8 KB hold 4096 samples: after 120 ms the buffer has wrapped once,
    // and every slot holds the ramp value of its position, one lap apart.
    pas.run_for(120 * pc::kMillisecond);
    int laps = 0;
    for (uint32_t i = 0; i < 4096; ++i) {
        int v = pas.sample_at(2 * i);
        ASSERT_EQ((v - int(i + 1)) % 4096, 0) << i;
        ASSERT_GE(v, int(i + 1)) << i;
        if (v > 4096) ++laps;
    }
    EXPECT_GT(laps, 0);
    EXPECT_LT(laps, 4096);
}

TEST(PasCard, StereoInterleavesLeftThenRight) {
    PasMachine pas;
    pas.start_recording(13, false);
    pas.run_for(20 * pc::kMillisecond);
    EXPECT_NEAR(pas.ramp.last_rate, 1193180.0 / 13.0 / 2.0, 1e-6);
    for (uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(pas.sample_at(4 * i), int16_t(i + 1));
        ASSERT_EQ(pas.sample_at(4 * i + 2), int16_t(-(int(i) + 1)));
    }
}

TEST(PasCard, UnacknowledgedStatusHoldsTheLine) {
    PasMachine pas;
    pas.start_recording(27, true);
    // A handler that sends the EOI but leaves status bit 3 set: the line
    // stays high and no later division can interrupt.
    pc::FarPtr lazy = pas.m.register_native(0x1000, "lazy", [&](Regs&) {
        ++pas.interrupts;
        pas.m.port_write(0x20, 0x20);
    });
    pas.m.set_vector(0x0F, lazy);
    pas.run_for(100 * pc::kMillisecond);
    EXPECT_EQ(pas.interrupts, 1);
    EXPECT_GT(pas.card->divisions_ended(), 5u);
}

TEST(PasCard, VersionBitsAreReadOnlyOnAGenuineCard) {
    struct Case {
        bool writable;
        uint8_t version;
    };
    for (Case c : {Case{false, 1}, Case{true, 1}, Case{false, 0}}) {
        pc::PasConfig cfg;
        cfg.version_writable = c.writable;
        cfg.board_version = c.version;
        PasMachine pas(cfg);
        uint8_t first = pas.in(0x0B8B);
        EXPECT_EQ(first >> 5, c.version);
        pas.out(0x0B8B, uint8_t(first ^ 0xE0));
        uint8_t back = pas.in(0x0B8B);
        EXPECT_EQ(back == first, !c.writable);
        // Only newer boards have the sample-size register and the probes.
        EXPECT_EQ(pas.in(0xEF8B) == 0xFF, c.version == 0);
    }
}

TEST(PasCard, ReachedThroughTheBaseMapping) {
    pc::PasConfig cfg;
    cfg.base = 0x384;
    PasMachine pas(cfg);
    EXPECT_EQ(pas.port(0x0B8B), 0x0B87);
    EXPECT_NE(pas.m.port_read(0x0B87), 0xFF);
    EXPECT_EQ(pas.m.port_read(0x0B8B), 0xFF);  // nothing at the primary base
}

TEST(PasDriver, AnswersTheMultiplexCalls) {
    for (uint16_t entries : {10, 4}) {
        pc::PasConfig cfg;
        cfg.driver_table_entries = entries;
        cfg.dma = 5;
        cfg.irq = 10;
        PasMachine pas(cfg);
        Regs r;
        r.ax = 0xBC00;
        r.bx = 0x3F3F;
        pas.m.software_interrupt(0x2F, r);
        EXPECT_EQ(r.bx ^ r.cx ^ r.dx, 0x4D56);
        r = Regs{};
        r.ax = 0xBC02;
        pas.m.software_interrupt(0x2F, r);
        EXPECT_EQ(r.ax, 0x4D56);
        EXPECT_EQ((pc::FarPtr{r.bx, r.dx}), pas.driver->shadow_table());
        r = Regs{};
        r.ax = 0xBC03;
        pas.m.software_interrupt(0x2F, r);
        EXPECT_EQ(r.cx, entries);
        uint32_t table = pc::FarPtr{r.bx, r.dx}.linear();
        // Slot 0 sets a level, slot 4 reads it back.
        pc::FarPtr set{pas.m.read16(table), pas.m.read16(table + 2)};
        Regs call;
        call.bx = 40;
        call.cx = 0x40;
        call.dx = 5;
        pas.m.call_far(set, call);
        EXPECT_EQ(pas.driver->level(0x40, 5), 40);
        r = Regs{};
        r.ax = 0xBC04;
        pas.m.software_interrupt(0x2F, r);
        EXPECT_EQ(r.bl(), 5);
        EXPECT_EQ(r.cl(), 10);
    }
}

TEST(PasDriver, ChainsOtherMultiplexCalls) {
    PasMachine pas;
    pc::Ticks before = pas.m.now();
    pas.m.scheduler().after(5 * pc::kMillisecond, [] {});
    Regs r;
    r.ax = 0x1680;  // the idle call still reaches DOS
    pas.m.software_interrupt(0x2F, r);
    EXPECT_GE(pas.m.now() - before, 5 * pc::kMillisecond);
}

TEST(PasDriver, InputLevelsAreGainsOnTheRecording) {
    PasMachine pas;
    for (int ch : {3, 4, 5, 10, 11, 12})
        pas.driver->set_level(0x40, uint16_t(ch), 25);  // half of unity
    pas.start_recording(27, true);
    pas.run_for(20 * pc::kMillisecond);
    for (uint32_t i = 0; i < 512; ++i) ASSERT_NEAR(pas.sample_at(2 * i), (i + 1) * 0.5, 1.0) << i;
}

// The mixer is the card's: what the driver's functions set is the card's
// state, which the card records with; without the driver the card's own
// levels (unity) hold, and with no card answering the driver still keeps
// the levels it was given.
TEST(PasCard, TheMixerIsOnTheCardAndTheDriverSetsIt) {
    {
        PasMachine pas;
        Regs r;
        r.ax = 0xBC03;
        pas.m.software_interrupt(0x2F, r);
        const uint32_t table = pc::FarPtr{r.bx, r.dx}.linear();
        auto slot = [&](int n) {
            return pc::FarPtr{pas.m.read16(table + 4 * n), pas.m.read16(table + 4 * n + 2)};
        };
        for (int ch : {3, 4, 5}) {
            Regs set;
            set.bx = 25;
            set.cx = 0x40;
            set.dx = uint16_t(ch);
            pas.m.call_far(slot(0), set);
        }
        Regs filter;
        filter.bx = 12;
        pas.m.call_far(slot(2), filter);
        EXPECT_EQ(pas.card->mixer().level(0x40, 5), 25);
        EXPECT_EQ(pas.card->mixer().filter(), 12);
        EXPECT_DOUBLE_EQ(pas.card->mixer().input_gain(0), 0.5);
        EXPECT_DOUBLE_EQ(pas.card->mixer().input_gain(1), 1.0);
        // The driver's read function reads what the card holds.
        pas.card->mixer().set_level(0x00, 6, 37);
        Regs read;
        read.cx = 0x00;
        read.dx = 6;
        pas.m.call_far(slot(4), read);
        EXPECT_EQ(read.bx, 37);
        pas.start_recording(27, true);
        pas.run_for(20 * pc::kMillisecond);
        for (uint32_t i = 0; i < 512; ++i)
            ASSERT_NEAR(pas.sample_at(2 * i), (i + 1) * 0.5, 1.0) << i;
    }
    {
        pc::PasConfig cfg;
        cfg.driver_present = false;
        PasMachine pas(cfg);
        ASSERT_FALSE(pas.driver);
        EXPECT_DOUBLE_EQ(pas.card->mixer().input_gain(0), 1.0);
        EXPECT_DOUBLE_EQ(pas.card->mixer().input_gain(1), 1.0);
        pas.start_recording(27, true);
        pas.run_for(20 * pc::kMillisecond);
        for (uint32_t i = 0; i < 512; ++i) ASSERT_NEAR(pas.sample_at(2 * i), i + 1, 1.0) << i;
    }
    {
        pc::PasConfig cfg;
        cfg.card_present = false;
        PasMachine pas(cfg);
        ASSERT_TRUE(pas.driver);
        pas.driver->set_level(0x40, 12, 90);
        EXPECT_EQ(pas.driver->level(0x40, 12), 90);
        EXPECT_EQ(pas.driver->level(0x40, 11), 50);
        EXPECT_EQ(pas.driver->filter(), 65);
    }
}

TEST(PasCard, ConverterClampsRoundsAndSilencesNaN) {
    Values input({1.0f, -1.0f, 2.0f, -2.0f, std::nanf(""), 0.25f, -0.25f, 0.0f});
    PasMachine pas({}, &input);
    pas.start_recording(27, true);
    pas.run_for(20 * pc::kMillisecond);
    const int16_t expected[8] = {32767, -32767, 32767, -32768, 0, 8192, -8192, 0};
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(pas.sample_at(2 * i), expected[i % 8]) << i;
}

// Every sample the card takes, against the plain conversion (input times
// the side's gain, NaN as silence, clamped, nearbyint): 4096 values that
// fill the buffer exactly, mono and stereo, at the mixer's default levels
// and at uneven ones.
TEST(PasCard, ConverterGivesThePlainRoundingForEveryValue) {
    std::vector<float> values;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> wide(-1.2f, 1.2f);
    for (float v : {0.0f, -0.0f, 1.0f, -1.0f, 1e-30f, -1e-45f, std::nanf(""), -std::nanf(""),
                    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::max(), 0.5f / 32767, 1.5f / 32767, 2.5f / 32767,
                    -0.5f / 32767, -32768.5f / 32767})
        values.push_back(v);
    while (values.size() < 4096) values.push_back(wide(rng));
    struct Case {
        bool mono;
        int left, right;  // mixer levels of the three inputs of each side; 0: as it starts
    };
    for (const Case& c :
         {Case{true, 0, 0}, Case{false, 0, 0}, Case{false, 17, 41}, Case{true, 33, 0}}) {
        SCOPED_TRACE(testing::Message()
                     << (c.mono ? "mono" : "stereo") << " " << c.left << "/" << c.right);
        Values input(values);
        PasMachine pas({}, &input);
        for (int ch = 0; ch < 3; ++ch) {
            if (c.left) pas.driver->set_level(0x40, uint16_t(3 + ch), uint16_t(c.left));
            if (c.right) pas.driver->set_level(0x40, uint16_t(10 + ch), uint16_t(c.right));
        }
        const double gain[2] = {pas.driver->input_gain(0) * 32767.0,
                                pas.driver->input_gain(c.mono ? 0 : 1) * 32767.0};
        pas.start_recording(27, c.mono);
        pas.run_for(300 * pc::kMillisecond);  // the buffer more than once round
        for (uint32_t i = 0; i < 4096; ++i) {
            double v = double(values[i]) * gain[c.mono ? 0 : i & 1];
            if (std::isnan(v)) v = 0;
            v = std::clamp(v, -32768.0, 32767.0);
            ASSERT_EQ(pas.sample_at(2 * i), int16_t(std::nearbyint(v))) << i << ": " << values[i];
        }
    }
}

TEST(PasCard, EachSideHasItsOwnGainWhateverTheBatches) {
    PasMachine pas;
    for (int ch : {10, 11, 12}) pas.driver->set_level(0x40, uint16_t(ch), 25);  // right: half
    pas.start_recording(13, false);
    // Register reads at odd moments make the card catch up in batches of
    // any length, odd ones included.
    for (int i = 0; i < 4000; ++i) {
        pas.m.delay(7 * pc::kMicrosecond);
        pas.in(0x0B89);
    }
    for (uint32_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(pas.sample_at(4 * i), int16_t(i + 1)) << i;
        ASSERT_NEAR(pas.sample_at(4 * i + 2), -(double(i) + 1) / 2, 0.51) << i;
    }
}

}  // namespace
