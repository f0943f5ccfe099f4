// Keys that only freqtide-pas has: the stereo display mode and the mixer.
#include <gtest/gtest.h>

#include <string>

#include "analysis/fft.h"
#include "analysis/window.h"
#include "capture/pas/mixer.h"
#include "core/settings.h"
#include "display/layout.h"
#include "platform/pas_driver.h"
#include "support/program_fixture.h"

namespace {

using program_fixture::ProgramPc;

// Counts pixels of colour 1 with both corners included, so (0, 584) to (23, 599) covers 24 by 16
// pixels.
int white_pixels(ProgramPc& pc, int x1, int y1, int x2, int y2) {
    int n = 0;
    for (int y = y1; y <= y2; ++y)
        for (int x = x1; x <= x2; ++x) n += pc.pixel(x, y) == 1;
    return n;
}

TEST(KeysPas, StereoDifferenceOnlyInStereo) {
    ProgramPc mono;
    ASSERT_FALSE(mono.start());
    mono.key("D");
    EXPECT_EQ(settings.stereo_difference, 0);

    ProgramPc stereo;
    stereo.write_file("FREQTIDE.INI", "STEREO: 1\r\n");
    ASSERT_FALSE(stereo.start());
    ASSERT_EQ(settings.stereo, 1);
    // Bottom row of the upper strip. Its label box spans the 15 rows above it and the row itself,
    // as 584 to 599 does for the lower strip.
    const int upper = strip_base(1);
    ASSERT_EQ(upper, 338);
    EXPECT_GT(white_pixels(stereo, 0, 584, 23, 599), 0);  // "L", beside the axis labels
    stereo.key("d");
    EXPECT_EQ(settings.stereo_difference, 1);
    // Kept for the comparison at the end: the wider L+R label must light more pixels than the
    // single L that replaces it.
    const int sum_label = white_pixels(stereo, 0, 584, 23, 599);
    EXPECT_GT(white_pixels(stereo, 0, upper - 15, 23, upper), 0) << "L-R drawn";
    stereo.key("H");
    stereo.key("D");
    EXPECT_EQ(settings.stereo_difference, 0) << "also while the help screen shows";
    const int left_label = white_pixels(stereo, 0, 584, 23, 599);
    EXPECT_GT(left_label, 0);
    EXPECT_LT(left_label, sum_label) << "the box cleared and L drawn instead of L+R";
}

// In each step length times pixel height is 512, so a strip keeps its height. "f" doubles the
// length and wraps from 512 to 64; "F" halves it and wraps from 64 to 512.
TEST(KeysPas, StereoLengthSequences) {
    ProgramPc pc;
    pc.write_file("FREQTIDE.INI", "STEREO: 1\r\n");
    ASSERT_FALSE(pc.start());
    ASSERT_EQ(settings.fft_length, 512);
    const struct {
        const char* key;
        int16_t length, pixel_height;
    } steps[] = {{"f", 64, 8},  {"f", 128, 4}, {"f", 256, 2}, {"f", 512, 1},
                 {"F", 256, 2}, {"F", 128, 4}, {"F", 64, 8},  {"F", 512, 1}};
    // The steps build on one another: each key starts from the length the previous one left, so
    // their order matters.
    for (const auto& s : steps) {
        pc.key(s.key);
        EXPECT_EQ(settings.fft_length, s.length) << s.key;
        EXPECT_EQ(settings.pixel_height, s.pixel_height) << s.key;
        EXPECT_EQ(fft_points, s.length);
    }
}

TEST(KeysPas, RateLimitInStereo) {
    ProgramPc pc;
    pc.write_file("FREQTIDE.INI", "STEREO: 1\r\n");
    ASSERT_FALSE(pc.start());
    pc.key("R48000{Enter}");
    EXPECT_EQ(settings.sample_rate, 44100);
}

TEST(KeysPas, MixerLevelsOnBothChannels) {
    ProgramPc pc;
    ASSERT_FALSE(pc.start());
    pc::PasDriver* driver = pc.pas_driver();
    ASSERT_NE(driver, nullptr);
    // The cases share one program and run in order: the microphone goes 45, 40, 45, 50 in steps of
    // 5. Braces enclose script commands such as {Enter}, so a literal brace is written twice.
    const struct {
        const char* key;
        int16_t* level;
        uint16_t left, right;
        int16_t want;
    } cases[] = {
        {",", &mic_level, 5, 12, 45}, {"<", &mic_level, 5, 12, 40}, {".", &mic_level, 5, 12, 45},
        {">", &mic_level, 5, 12, 50}, {"[", &ext_level, 3, 10, 45}, {"]", &ext_level, 3, 10, 50},
        {"{{", &cd_level, 4, 11, 45}, {"}}", &cd_level, 4, 11, 50},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pc.key(c.key), 1);
        EXPECT_EQ(*c.level, c.want) << c.key;
        // The driver is asked as well as the variable, since a key must change both channels of
        // the mixer and not just the program's own copy.
        EXPECT_EQ(driver->level(0x40, c.left), c.want) << c.key;
        EXPECT_EQ(driver->level(0x40, c.right), c.want) << c.key;
    }
    // 98 is off the steps of 5, so the next step would give 103; the level must stop at 100 and
    // stay there on a further press.
    mic_level = 98;
    pc.key(".");
    EXPECT_EQ(mic_level, 100);
    pc.key(".");
    EXPECT_EQ(mic_level, 100);
}

}  // namespace
