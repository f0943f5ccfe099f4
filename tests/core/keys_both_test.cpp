// The keyboard commands, each run by handle_key on a started program.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "analysis/fft.h"
#include "analysis/window.h"
#include "capture/backend.h"
#include "core/capture_ring.h"
#include "core/keys.h"
#include "core/lifecycle.h"
#include "core/settings.h"
#include "display/layout.h"
#include "dos/dosrt.h"
#include "support/program_fixture.h"

namespace {

using program_fixture::ProgramPc;

class Keys : public ::testing::Test {
  protected:
    void SetUp() override {
        pc_.write_file("FREQTIDE.INI", state_);
        ASSERT_FALSE(pc_.start());
    }
    // Returns what handle_key returned: 1 to go on, 0 to quit.
    int16_t key(const std::string& script) { return pc_.key(script); }

    std::string state_;
    ProgramPc pc_;
};

// Lengths and the pixel heights that the axis drawing settles on.
struct Step {
    const char* key;
    int16_t length;
    // In mono, length times height stays 1024: 64 points are drawn 16 pixels high, 1024 points one
    // pixel high.
    int16_t pixel_height;
};

// The steps build on each other: each key acts on the length that the one before it left, so their
// order matters.
void expect_lengths(ProgramPc& pc, std::initializer_list<Step> steps) {
    for (const Step& s : steps) {
        EXPECT_EQ(pc.key(s.key), 1);
        EXPECT_EQ(settings.fft_length, s.length) << "after " << s.key;
        EXPECT_EQ(settings.pixel_height, s.pixel_height) << "after " << s.key;
        EXPECT_EQ(fft_points, s.length) << "FFT tables rebuilt";
        // A window peaks at its middle. After a change from 1024 to 64 points, index 32 must hold
        // the peak, whereas in a tapered table of the old length it would still lie near the edge.
        EXPECT_EQ(window_table[s.length / 2], 32767) << "window rebuilt for " << s.length;
        // The factor is still 1 in these tests, so the division leaves no remainder to round.
        EXPECT_EQ(settings.step_rate, s.length / settings.accel_factor);
        EXPECT_EQ(frame_count, 0);
    }
}

TEST_F(Keys, DoublingTheLengthWrapsTo64) {
    expect_lengths(pc_,
                   {{"f", 64, 16}, {"f", 128, 8}, {"f", 256, 4}, {"f", 512, 2}, {"f", 1024, 1}});
}

TEST_F(Keys, HalvingTheLengthWrapsTo1024) {
    expect_lengths(pc_,
                   {{"F", 512, 2}, {"F", 256, 4}, {"F", 128, 8}, {"F", 64, 16}, {"F", 1024, 1}});
}

TEST_F(Keys, AccelDownFromOneGoesToEight) {
    // The program starts at 1, so the first press wraps to 8, and the ninth does so again.
    const int16_t want[] = {8, 7, 6, 5, 4, 3, 2, 1, 8};
    for (int16_t w : want) {
        key("A");
        EXPECT_EQ(settings.accel_factor, w);
        // The step is rounded up: 1024 points at factor 7 give 1030 / 7 = 147, not 146.
        EXPECT_EQ(settings.step_rate, (1024 + w - 1) / w);
    }
}

TEST_F(Keys, AccelUpFallsBackBeyondTheAchievedRate) {
    // A running capture would go on counting blocks and disturb the counts set by hand below.
    pc_.call([] { capture_stop(); });
    // Five blocks or fewer counted: no limit.
    for (int i = 2; i <= 4; ++i) {
        // Set again in each round, because an accepted change resets the statistics.
        ring.completed_blocks = 5;
        frame_count = 5;
        key("a");
        EXPECT_EQ(settings.accel_factor, i);
    }
    // Six blocks at one frame each: 2 is within 1.0 + 1.5, 3 is not.
    settings.accel_factor = 1;
    ring.completed_blocks = 6;
    frame_count = 6;
    key("a");
    EXPECT_EQ(settings.accel_factor, 2);
    EXPECT_EQ(ring.completed_blocks, 0) << "statistics reset";
    // The last key cleared the counts. With one frame per block again, the limit is 2.5, so going
    // from 2 to 3 is refused and the factor falls back to 1, not to 2.
    ring.completed_blocks = 6;
    frame_count = 6;
    key("a");
    EXPECT_EQ(settings.accel_factor, 1);
    // The 16-bit factor stops at its largest value.
    settings.accel_factor = 32767;
    // One more would wrap a 16-bit value to -32768.
    key("a");
    EXPECT_EQ(settings.accel_factor, 32767);
    // Rounding up keeps the step at 1 where plain division of 1024 by 32767 would give 0.
    EXPECT_EQ(settings.step_rate, 1);
}

TEST_F(Keys, ScaleFactorsAndBase) {
    // Up multiplies by 1.25. The limit is tested on the old value and the result is not clamped,
    // so 999 still moves to 1248.75, and only the next press is refused.
    settings.linear_scale_factor = 999.0f;
    key("{Up}");
    EXPECT_EQ(settings.linear_scale_factor, 1248.75f);
    key("{Up}");
    EXPECT_EQ(settings.linear_scale_factor, 1248.75f);
    EXPECT_EQ(settings.log_scale_factor, 20.0f) << "linear mode moves only the linear factor";
    // Already at the low end, so Down leaves it alone.
    settings.linear_scale_factor = 1e-6f;
    key("{Down}");
    EXPECT_EQ(settings.linear_scale_factor, 1e-6f);
    settings.linear_scale_factor = 4.0f;
    // Down undoes one Up step: 4.0 / 1.25 = 3.2.
    key("{Down}");
    EXPECT_EQ(settings.linear_scale_factor, 3.2f);

    key("{Right}");
    key("{Left}");
    EXPECT_EQ(settings.log_scale_base, 8) << "the base moves only in log mode";
    key("L");
    EXPECT_EQ(settings.log_mode, 1);
    key("{Up}");
    EXPECT_EQ(settings.log_scale_factor, 25.0f);
    EXPECT_EQ(settings.linear_scale_factor, 3.2f);
    // The base runs from 1 to 20; a key at either end has no effect and does not wrap, unlike the
    // palette and window keys.
    settings.log_scale_base = 20;
    key("{Right}");
    EXPECT_EQ(settings.log_scale_base, 20);
    key("{Left}");
    EXPECT_EQ(settings.log_scale_base, 19);
    settings.log_scale_base = 1;
    key("{Left}");
    EXPECT_EQ(settings.log_scale_base, 1);
    key("l");
    EXPECT_EQ(settings.log_mode, 0);
}

TEST_F(Keys, PalettesAndWindowsWrap) {
    // Each case sets its own starting value through the pointer, so the cases do not depend on
    // each other. Both settings run from 0 to 6.
    struct Case {
        const char* key;
        int16_t* field;
        int16_t from, to;
    } cases[] = {
        {"p", &settings.palette, 6, 0},         {"P", &settings.palette, 0, 6},
        {"p", &settings.palette, 2, 3},         {"w", &settings.window_function, 6, 0},
        {"W", &settings.window_function, 0, 6}, {"W", &settings.window_function, 4, 3},
    };
    for (const Case& c : cases) {
        *c.field = c.from;
        key(c.key);
        EXPECT_EQ(*c.field, c.to) << c.key << " from " << c.from;
    }
    // W rebuilt the table: Rectangular is all 32767.
    settings.window_function = 0;
    // W from 0 wraps to 6, the rectangular window, and the w below wraps back to 0.
    key("W");
    EXPECT_EQ(window_table[0], 32767);
    key("w");
    // A Hamming window starts at 0.54 - 0.46 = 0.08 of full scale, and 0.08 * 32767 is 2621.
    EXPECT_EQ(window_table[0], 2621) << "Hamming";
}

TEST_F(Keys, GainKeysAndModes) {
    // Each difference order adds 6 to the gain, so 0, 6 and 12 go with orders 0, 1 and 2. Keys 1
    // and 2 both select 12.
    const struct {
        const char* key;
        int16_t gain, order;
    } cases[] = {{"1", 12, 2}, {"0", 0, 0}, {"6", 6, 1}, {"2", 12, 2}};
    for (const auto& c : cases) {
        key(c.key);
        EXPECT_EQ(settings.octave_gain, c.gain) << c.key;
        EXPECT_EQ(settings.difference_order, c.order) << c.key;
    }
    // Every press flips the mode, so it is compared with the value just before the key and not
    // with a fixed one.
    for (const char* k : {"E", "e", "M", "m"}) {
        const int16_t before = settings.embossed_mode;
        key(k);
        EXPECT_NE(settings.embossed_mode, before) << k;
    }
}

TEST_F(Keys, HelpTogglesAndPromptsClearIt) {
    for (const char* k : {"H", "h", "?", "/"}) {
        key(k);
        EXPECT_EQ(help_visible, 1) << k;
        key(k);
        EXPECT_EQ(help_visible, 0) << k;
    }
    // Esc abandons the prompt, but the help screen is gone by then: opening the prompt is enough
    // to clear it.
    for (const char* prompt : {"G{Esc}", "R{Esc}", "S{Esc}"}) {
        key("H");
        ASSERT_EQ(help_visible, 1);
        key(prompt);
        EXPECT_EQ(help_visible, 0) << prompt;
    }
}

TEST_F(Keys, QuitKeysAndOthers) {
    for (const char* k : {"q", "Q", "x", "X", "{Esc}", "{Ctrl-C}"}) EXPECT_EQ(key(k), 0) << k;
    // D and the comma have a use only in freqtide-pas, but in both programs these keys must let
    // the loop go on.
    for (const char* k : {"z", "{F1}", "D", "9", "{Enter}", ","}) EXPECT_EQ(key(k), 1) << k;
}

TEST_F(Keys, SamplingRateTypedRestartsCapture) {
    // 99999 is cut to the mono maximum and 3 raised to the minimum. Only five digits are taken, so
    // 220501 becomes 22050.
    const struct {
        const char* typed;
        int32_t rate;
    } cases[] = {{"99999", 88200}, {"3", 5000}, {"11025", 11025}, {"220501", 22050}};
    for (const auto& c : cases) {
        // Values other than 0, so that the zeros checked below can only come from a restart.
        ring.read_index = 2;
        ring.fill_index = 3;
        key(std::string("R") + c.typed + "{Enter}");
        EXPECT_EQ(settings.sample_rate, c.rate) << c.typed;
        EXPECT_TRUE(capture_running());
        // Capture start reset the ring and armed block 0.
        EXPECT_EQ(ring.read_index, 0);
        EXPECT_EQ(ring.arm_index, 0);
        // The axis drawing sets this step, so a value that fits the new rate shows that it ran:
        // 11025 gives 110.
        EXPECT_EQ(marker_step, c.rate / 100) << "axis redrawn";
        EXPECT_EQ(frame_count, 0);
    }
}

TEST_F(Keys, SamplingRateEscapedChangesNothing) {
    ring.read_index = 2;
    ring.arm_index = 3;
    frame_count = 50;
    key("r123{Esc}");
    EXPECT_EQ(settings.sample_rate, 44100);
    EXPECT_EQ(ring.read_index, 2) << "capture not restarted";
    EXPECT_EQ(frame_count, 0) << "statistics reset all the same";
    // Enter without digits keeps the rate.
    key("R{Enter}");
    EXPECT_EQ(settings.sample_rate, 44100);
}

TEST_F(Keys, SpaceFreezesAndTheThawResetsStatistics) {
    // Made-up counts that survive the freeze and are cleared by the thaw, so the time spent frozen
    // does not lower the achieved rate.
    frame_count = 77;
    ring.completed_blocks = 30;
    key("{Space}");
    EXPECT_EQ(frozen, 1);
    EXPECT_EQ(frame_count, 77);
    key("{Space}");
    EXPECT_EQ(frozen, 0);
    EXPECT_EQ(frame_count, 0);
    EXPECT_EQ(ring.completed_blocks, 0);
}

// Needs its own program and not the fixture, since the short length must be in the state file
// before start().
TEST(KeysFatal, TablesThatCannotBeBuiltEndThroughFatalExit) {
    ProgramPc pc;
    pc.write_file("FREQTIDE.INI", "FFT LENGTH: 64\r\n");
    ASSERT_FALSE(pc.start());
    // Fill the near heap: the 128-point tables no longer fit where the
    // 64-point ones were.
    pc.call([] {
        // Asks for small pieces until none is left, and keeps them all, so no gap remains for the
        // larger tables.
        while (dosrt::malloc(8)) {
        }
    });
    pc.clear_output();
    pc.set_keys("f");
    // The lambda drops handle_key's result, so this 1 is the exit status of the fatal end and not
    // the "go on" value.
    EXPECT_EQ(pc.call([] { handle_key(); }), 1);
    EXPECT_EQ(pc.output(), "Error allocating memory for Sine table.\n");
    EXPECT_FALSE(capture_running());
    EXPECT_EQ(pc.video().current_mode(), 0x03);
}

// The loop itself: no frames while frozen, and the thaw resets the count.
TEST(KeysInTheLoop, NoFramesWhileFrozen) {
    ProgramPc plain({.keys = "{wait 400}q"});
    ASSERT_EQ(plain.run(), 0);
    // The program's state is global, so the figures are copied before the next run replaces them.
    const int16_t column_at_quit = draw_column;
    const int32_t frames_at_quit = frame_count;
    ASSERT_GT(frames_at_quit, 5);

    // Freezes at the moment the plain run quits. Emulated time repeats exactly, so column and
    // count must be equal, and the z keys show that other keys do not thaw it.
    ProgramPc frozen_run({.keys = "{wait 400}{Space}{wait 1000}z{wait 1000}zq"});
    ASSERT_EQ(frozen_run.run(), 0);
    EXPECT_EQ(draw_column, column_at_quit) << "no column drawn while frozen";
    EXPECT_EQ(frame_count, frames_at_quit);

    // Only 200 ms pass after the thaw, against 400 ms in the plain run, so a count that was reset
    // must be the smaller one.
    ProgramPc thawed({.keys = "{wait 400}{Space}{wait 1000}{Space}{wait 200}q"});
    ASSERT_EQ(thawed.run(), 0);
    EXPECT_GT(frame_count, 0);
    EXPECT_LT(frame_count, frames_at_quit) << "counted only since the thaw";
}

}  // namespace
