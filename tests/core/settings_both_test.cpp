// Normalisation of settings read from the state file and the switches.
#include <gtest/gtest.h>

#include <functional>

#include "core/lifecycle.h"
#include "core/normalise.h"
#include "core/settings.h"
#include "support/program_fixture.h"

namespace {

// Drives the tidying of the global settings through a table of cases, then checks the step rate
// calculation and the Ctrl-Break flag on their own. A case pairs a function that alters default
// settings with one that checks what normalise_settings left in the same global object. The cases
// cover numbers pulled into range, flags reduced to 1, values derived from other fields, and
// fields that must come through unchanged. Because settings and quit_requested are global, the
// tests reset them before use rather than rely on what an earlier test left.
struct NormaliseCase {
    const char* name;
    std::function<void(Settings&)> given;
    std::function<void(const Settings&)> expect;
};

class Normalise : public ::testing::TestWithParam<NormaliseCase> {};

// A single normalise_settings call sits between given and expect, so a case can also check fields
// it did not set, such as a step_rate derived from the default length of 1024.
TEST_P(Normalise, BringsIntoRange) {
    settings = default_settings();
    GetParam().given(settings);
    normalise_settings();
    GetParam().expect(settings);
}

// The first case pins the defaults that the others start from. Changing a default can therefore
// shift expected numbers further down, such as step_rate in the accel cases.
const NormaliseCase kCases[] = {
    {"defaults", [](Settings&) {},
     [](const Settings& s) {
         EXPECT_EQ(s.sample_rate, 44100);
         EXPECT_EQ(s.fft_length, 1024);
         EXPECT_EQ(s.accel_factor, 1);
         EXPECT_EQ(s.step_rate, 1024);
         EXPECT_EQ(s.pixel_height, 1);
         EXPECT_EQ(s.window_function, 0);
         EXPECT_EQ(s.log_mode, 0);
         EXPECT_EQ(s.log_scale_base, 8);
         // Exact comparison works for these floats because 20 and 4 have exact binary forms and
         // normalising leaves them alone.
         EXPECT_EQ(s.log_scale_factor, 20.0f);
         EXPECT_EQ(s.linear_scale_factor, 4.0f);
         EXPECT_EQ(s.octave_gain, 0);
         EXPECT_EQ(s.difference_order, 0);
         EXPECT_EQ(s.embossed_mode, 0);
         EXPECT_EQ(s.palette, 0);
         EXPECT_EQ(s.stereo, 0);
         EXPECT_EQ(s.gaussian_alpha, 1.0);
     }},
    {"length_1000_rounds_down", [](Settings& s) { s.fft_length = 1000; },
     [](const Settings& s) { EXPECT_EQ(s.fft_length, 512); }},
    {"length_700", [](Settings& s) { s.fft_length = 700; },
     [](const Settings& s) { EXPECT_EQ(s.fft_length, 512); }},
    {"length_0", [](Settings& s) { s.fft_length = 0; },
     [](const Settings& s) { EXPECT_EQ(s.fft_length, 64); }},
    {"length_negative", [](Settings& s) { s.fft_length = -512; },
     [](const Settings& s) { EXPECT_EQ(s.fft_length, 64); }},
    {"length_above_limit", [](Settings& s) { s.fft_length = 30000; },
     [](const Settings& s) { EXPECT_EQ(s.fft_length, 1024); }},
    {"length_power_kept", [](Settings& s) { s.fft_length = 128; },
     [](const Settings& s) { EXPECT_EQ(s.fft_length, 128); }},
    {"rate_high", [](Settings& s) { s.sample_rate = 100000; },
     [](const Settings& s) { EXPECT_EQ(s.sample_rate, 88200); }},
    {"rate_low", [](Settings& s) { s.sample_rate = 1000; },
     [](const Settings& s) { EXPECT_EQ(s.sample_rate, 5000); }},
    {"rate_negative", [](Settings& s) { s.sample_rate = -44100; },
     [](const Settings& s) { EXPECT_EQ(s.sample_rate, 5000); }},
    {"gain_7", [](Settings& s) { s.octave_gain = 7; },
     [](const Settings& s) {
         // The gain drops to a multiple of 6, and the difference order is that multiple: 7 gives 6
         // and order 1.
         EXPECT_EQ(s.octave_gain, 6);
         EXPECT_EQ(s.difference_order, 1);
     }},
    {"gain_minus_3", [](Settings& s) { s.octave_gain = -3; },
     [](const Settings& s) {
         EXPECT_EQ(s.octave_gain, 0);
         EXPECT_EQ(s.difference_order, 0);
     }},
    {"gain_40", [](Settings& s) { s.octave_gain = 40; },
     [](const Settings& s) {
         // The cap is 12, so 40 ends at 12 and order 2.
         EXPECT_EQ(s.octave_gain, 12);
         EXPECT_EQ(s.difference_order, 2);
     }},
    {"gain_11", [](Settings& s) { s.octave_gain = 11; },
     [](const Settings& s) {
         // 11 is nearer to 12 but still becomes 6, which shows that the gain is rounded down, not
         // to the nearest step.
         EXPECT_EQ(s.octave_gain, 6);
         EXPECT_EQ(s.difference_order, 1);
     }},
    {"accel_3", [](Settings& s) { s.accel_factor = 3; },
     [](const Settings& s) { EXPECT_EQ(s.step_rate, 342); }},
    {"accel_7", [](Settings& s) { s.accel_factor = 7; },
     [](const Settings& s) { EXPECT_EQ(s.step_rate, 147); }},
    {"accel_0", [](Settings& s) { s.accel_factor = 0; },
     [](const Settings& s) {
         // Zero has to become 1 before the step rate is worked out, since the length is divided by
         // this factor.
         EXPECT_EQ(s.accel_factor, 1);
         EXPECT_EQ(s.step_rate, 1024);
     }},
    {"accel_25_at_64", [](Settings& s) { s.accel_factor = 25, s.fft_length = 64; },
     [](const Settings& s) {
         // The factor must be capped before the division: an uncapped 25 would give 64 / 25 = 2.56
         // and a step of 3, not 4.
         EXPECT_EQ(s.accel_factor, 20);
         EXPECT_EQ(s.step_rate, 4);  // 64 / 20 = 3.2, rounded up
     }},
    {"log_base_limits_low", [](Settings& s) { s.log_scale_base = 0; },
     [](const Settings& s) { EXPECT_EQ(s.log_scale_base, 1); }},
    {"log_base_limits_high", [](Settings& s) { s.log_scale_base = 21; },
     [](const Settings& s) { EXPECT_EQ(s.log_scale_base, 20); }},
    {"flags_become_one", [](Settings& s) { s.embossed_mode = 5, s.log_mode = -1; },
     [](const Settings& s) {
         // Any nonzero value counts as set, negative ones included, so -1 also becomes 1.
         EXPECT_EQ(s.embossed_mode, 1);
         EXPECT_EQ(s.log_mode, 1);
     }},
    {"factors_untouched",
     [](Settings& s) { s.log_scale_factor = 5000.0f, s.linear_scale_factor = 1e-9f; },
     [](const Settings& s) {
         EXPECT_EQ(s.log_scale_factor, 5000.0f);
         EXPECT_EQ(s.linear_scale_factor, 1e-9f);
     }},
    // Kept as stored, whatever they hold: the window builder computes Hamming
    // and the palette builder White for values without their own, and the
    // axis drawing settles the pixel height.
    {"window_9_kept", [](Settings& s) { s.window_function = 9; },
     [](const Settings& s) { EXPECT_EQ(s.window_function, 9); }},
    {"window_negative_kept", [](Settings& s) { s.window_function = -2; },
     [](const Settings& s) { EXPECT_EQ(s.window_function, -2); }},
    {"palette_9_kept", [](Settings& s) { s.palette = 9; },
     [](const Settings& s) { EXPECT_EQ(s.palette, 9); }},
    {"palette_negative_kept", [](Settings& s) { s.palette = -1; },
     [](const Settings& s) { EXPECT_EQ(s.palette, -1); }},
    {"pixel_height_kept", [](Settings& s) { s.pixel_height = 3; },
     [](const Settings& s) { EXPECT_EQ(s.pixel_height, 3); }},
    {"pixel_height_negative_kept", [](Settings& s) { s.pixel_height = -2; },
     [](const Settings& s) { EXPECT_EQ(s.pixel_height, -2); }},
    {"pixel_height_absurd_kept", [](Settings& s) { s.pixel_height = 20000; },
     [](const Settings& s) { EXPECT_EQ(s.pixel_height, 20000); }},
};

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Normalise, ::testing::ValuesIn(kCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Calls update_step_rate directly, so the factor limit of 20 does not apply and 200 or 32767 reach
// the division. A fraction rounds up (1024 / 3 = 341.33 gives 342), an exact quotient stays (512 /
// 8 = 64), and a tiny one still gives 1, never 0.
TEST(UpdateStepRate, RoundsUpInFloatingPoint) {
    const struct {
        int16_t length, accel, step;
    } cases[] = {{1024, 1, 1024}, {1024, 3, 342}, {1024, 5, 205}, {1024, 7, 147},
                 {64, 3, 22},     {512, 8, 64},   {64, 200, 1},   {1024, 32767, 1}};
    for (const auto& c : cases) {
        settings = default_settings();
        settings.fft_length = c.length;
        settings.accel_factor = c.accel;
        update_step_rate();
        EXPECT_EQ(settings.step_rate, c.step) << c.length << " / " << c.accel;
    }
}

// The handler must return to its caller with a nonzero value and leave its request in
// quit_requested.
TEST(CtrlBreak, OnlyAsksTheLoopToEnd) {
    program_fixture::ProgramPc pc;
    reset_program_state();
    EXPECT_NE(on_ctrl_break(), 0);
    EXPECT_EQ(quit_requested, 1);
    // This second reset proves that the request can be cleared, and keeps it from reaching a later
    // test.
    reset_program_state();
    EXPECT_EQ(quit_requested, 0);
}

}  // namespace
