// The mixer through the driver's function table: input levels and their
// keys' arithmetic, the output channels and the filter value saved, set and
// put back around capture, short tables and no driver at all.
#include "capture/pas/mixer.h"

#include <gtest/gtest.h>

#include <vector>

#include "capture/backend.h"
#include "core/capture_ring.h"
#include "core/settings.h"
#include "pas_fixture.h"

namespace {

using pas_test::PasPc;

// Checks the mixer code by logging the calls it makes through the driver's function table.
// MixerTest puts a logger in front of each table entry; the logger appends a Call to calls_ and
// passes the registers on, so the emulated driver still acts. Tests can therefore check both the
// order of the calls and the levels and filter that result. Most run between start_capture, which
// reads the levels and silences the output, and stop_capture, which puts the old values back.
struct Call {
    int slot;
    uint16_t bx, cx, dx;
    // Needed for comparing whole vectors of calls with EXPECT_EQ.
    bool operator==(const Call&) const = default;
};

// Lets gtest print a call readably when a comparison fails. Decimal is restored after CX because
// std::hex stays in force on the stream.
std::ostream& operator<<(std::ostream& o, const Call& c) {
    return o << "slot " << c.slot << " (BX " << c.bx << ", CX 0x" << std::hex << c.cx << std::dec
             << ", DX " << c.dx << ")";
}

// Puts a logging routine in front of every entry of the driver's function
// table, as another resident program might, and logs the calls in order.
class MixerTest : public ::testing::Test {
  protected:
    void SetUp() override { make({}); }

    // Tests that need another configuration call this again, which replaces the PC and clears the
    // log. Without a driver there is no table to patch.
    void make(pc::PasConfig cfg) {
        pas_ = std::make_unique<PasPc>(cfg);
        calls_.clear();
        pc::PasDriver* driver = pas_->driver();
        if (!driver) return;
        pc::Machine& m = pas_->machine();
        const uint32_t table = driver->function_table().linear();
        for (int slot = 0; slot < cfg.driver_table_entries; ++slot) {
            // Entries are 4-byte far pointers with the offset word first and the segment word
            // after it, so slot 3 starts 12 bytes into the table.
            const uint32_t at = table + 4 * uint32_t(slot);
            const pc::FarPtr original{m.read16(at), m.read16(at + 2)};
            const pc::FarPtr logger =
                m.register_native(0x1000, "mixer log", [this, slot, original, &m](pc::Regs& r) {
                    // Logged before the call is passed on, because the driver's routine may change
                    // the registers.
                    calls_.push_back({slot, r.bx, r.cx, r.dx});
                    m.call_far(original, r);
                });
            m.write16(at, logger.offset);
            m.write16(at + 2, logger.segment);
        }
    }
    PasPc& pas() { return *pas_; }
    pc::PasDriver& driver() { return *pas_->driver(); }

    void start_capture(int32_t rate = 44100) {
        pas().run([rate] {
            allocate_buffers();
            // Set before capture_start, which derives the filter value from the rate.
            settings.sample_rate = rate;
            capture_start();
        });
    }
    void stop_capture() {
        pas().run([] { capture_stop(); });
    }

    std::unique_ptr<PasPc> pas_;
    std::vector<Call> calls_;
};

TEST_F(MixerTest, LevelsMoveBy5Within0To100OnBothChannelsLeftFirst) {
    const struct {
        MixerInput input;
        int16_t* level;
        uint16_t left, right;
    } inputs[] = {
        {MixerInput::microphone, &mic_level, 5, 12},
        {MixerInput::external, &ext_level, 3, 10},
        {MixerInput::cd, &cd_level, 4, 11},
    };
    start_capture();
    for (const auto& in : inputs) {
        SCOPED_TRACE(testing::Message() << "channels " << in.left << "/" << in.right);
        ASSERT_EQ(*in.level, 50) << "read from the driver at capture start";
        std::vector<int> expected;
        // 55 to 100 takes ten steps, and the repeated 100 tests the upper limit. 95 down to 0
        // takes twenty, and the repeated 0 tests the lower one.
        for (int v = 55; v <= 100; v += 5) expected.push_back(v);
        expected.push_back(100);
        for (int v = 95; v >= 0; v -= 5) expected.push_back(v);
        expected.push_back(0);
        for (size_t i = 0; i < expected.size(); ++i) {
            // The first eleven expected values, indexes 0 to 10, are reached by going up.
            const auto direction = i < 11 ? LevelDirection::up : LevelDirection::down;
            calls_.clear();
            pas().run([&] { adjust_input_level(in.input, direction); });
            const uint16_t v = uint16_t(expected[i]);
            ASSERT_EQ(*in.level, expected[i]) << "step " << i;
            // The pair of calls is expected at the limits too, where the level itself does not
            // change.
            ASSERT_EQ(calls_, (std::vector<Call>{{0, v, 0x40, in.left}, {0, v, 0x40, in.right}}))
                << "step " << i;
            ASSERT_EQ(driver().level(0x40, in.left), v);
            ASSERT_EQ(driver().level(0x40, in.right), v);
        }
    }
    stop_capture();
}

TEST_F(MixerTest, LevelsAreReadFromTheRightChannels) {
    // Channels 5 and 12 both belong to the microphone but differ here, so reading 98 shows that
    // the level is taken from channel 12, the right one.
    driver().set_level(0x40, 5, 10);
    driver().set_level(0x40, 12, 98);
    driver().set_level(0x40, 10, 35);
    driver().set_level(0x40, 11, 0);
    start_capture();
    EXPECT_EQ(mic_level, 98);
    EXPECT_EQ(ext_level, 35);
    EXPECT_EQ(cd_level, 0);
    pas().run([] { adjust_input_level(MixerInput::microphone, LevelDirection::up); });
    EXPECT_EQ(mic_level, 100) << "98 goes to 100 on the first up";
    // Channel 5 jumps from 10 to 100: an adjustment writes the one shared level to both channels,
    // whatever the left one held.
    EXPECT_EQ(driver().level(0x40, 5), 100);
    stop_capture();
}

TEST_F(MixerTest, CaptureSilencesTheOutputAndSetsTheFilterThenPutsThemBack) {
    const struct {
        int32_t rate;
        uint16_t filter;
    } cases[] = {{44100, 100}, {22050, 50}, {11025, 25}, {5000, 11}};
    // The filter values fit rate * 100 / 44100 with the fraction dropped: 5000 gives 11.3, so 11.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // A fresh PC for each rate, so that the filter starts at the driver's own 65 again.
        make({});
        driver().set_level(0x00, 6, 37);
        driver().set_level(0x00, 13, 81);
        calls_.clear();
        start_capture(c.rate);
        // Slot 4 reads a level, 6 reads the filter, 0 sets a level and 2 sets the filter. The
        // reads must come before the output is silenced, or the saved levels would be 0.
        const std::vector<Call> at_start = {
            {4, 0, 0x40, 12}, {4, 0, 0x40, 10}, {4, 0, 0x40, 11},  // the input levels
            {4, 0, 0x00, 6},  {4, 0, 0x00, 13},                    // the output levels
            {6, 0, 0, 0},                                          // the filter
            {0, 0, 0x00, 6},  {0, 0, 0x00, 13}, {2, c.filter, 0, 0},
        };
        EXPECT_EQ(calls_, at_start);
        EXPECT_EQ(driver().level(0x00, 6), 0);
        EXPECT_EQ(driver().level(0x00, 13), 0);
        EXPECT_EQ(driver().filter(), c.filter);

        calls_.clear();
        stop_capture();
        // The filter goes back first, then the two output levels, with the values read at the
        // start.
        const std::vector<Call> at_stop = {{2, 65, 0, 0}, {0, 37, 0x00, 6}, {0, 81, 0x00, 13}};
        EXPECT_EQ(calls_, at_stop);
        EXPECT_EQ(driver().level(0x00, 6), 37);
        EXPECT_EQ(driver().level(0x00, 13), 81);
        EXPECT_EQ(driver().filter(), 65);
    }
}

TEST_F(MixerTest, AFourEntryTableReadsZeroButStillSets) {
    pc::PasConfig cfg;
    // Slots 0 to 3 exist, so the two setters are there but the readers in slots 4 and 6 are not.
    cfg.driver_table_entries = 4;
    make(cfg);
    start_capture(22050);
    EXPECT_EQ(mic_level, 0);
    EXPECT_EQ(ext_level, 0);
    EXPECT_EQ(cd_level, 0);
    EXPECT_EQ(driver().calls(4) + driver().calls(6), 0);
    EXPECT_EQ(driver().filter(), 50) << "setting the filter reaches the driver";
    pas().run([] { adjust_input_level(MixerInput::cd, LevelDirection::up); });
    // The level counts up from the 0 that stood in for the reading, and both channels are set to
    // 5.
    EXPECT_EQ(cd_level, 5);
    EXPECT_EQ(driver().level(0x40, 4), 5);
    EXPECT_EQ(driver().level(0x40, 11), 5);
    stop_capture();
    // What was read (nothing, so 0) is what goes back.
    EXPECT_EQ(driver().filter(), 0);
    EXPECT_EQ(driver().level(0x00, 6), 0);
}

TEST_F(MixerTest, ATableShorterThanFourBindsOnlyWhatItHas) {
    pc::PasConfig cfg;
    cfg.driver_table_entries = 2;
    make(cfg);
    start_capture();
    // Slot 0 is called once for each output channel to silence it.
    EXPECT_EQ(driver().calls(0), 2) << "the output levels";
    EXPECT_EQ(driver().filter(), 65) << "slot 2 is not in the table";
    stop_capture();
    for (const Call& c : calls_) EXPECT_LT(c.slot, 2);
}

TEST_F(MixerTest, WithoutTheDriverTheLevelsOnlyCount) {
    pc::PasConfig cfg;
    cfg.driver_present = false;
    make(cfg);
    start_capture();
    EXPECT_EQ(mic_level, 0);
    pas().run([] {
        adjust_input_level(MixerInput::microphone, LevelDirection::up);
        adjust_input_level(MixerInput::microphone, LevelDirection::up);
        adjust_input_level(MixerInput::external, LevelDirection::down);
    });
    // Two steps of 5 from 0. The level is kept by the program itself, so the keys still work with
    // no driver to call.
    EXPECT_EQ(mic_level, 10);
    EXPECT_EQ(ext_level, 0);
    // Recording does not depend on the mixer being there.
    EXPECT_TRUE(capture_running());
    stop_capture();
}

TEST_F(MixerTest, EveryCaptureStartReadsTheLevelsAgain) {
    start_capture();
    pas().run([] { adjust_input_level(MixerInput::microphone, LevelDirection::down); });
    ASSERT_EQ(mic_level, 45);
    stop_capture();
    // Someone else changes the level between two captures (an R command).
    driver().set_level(0x40, 12, 70);
    start_capture();
    // The driver's 70 replaces the 45 left from the first capture, so a change made by another
    // program is not lost.
    EXPECT_EQ(mic_level, 70);
    stop_capture();
}

}  // namespace
