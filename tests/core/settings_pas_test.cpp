// Stereo settings exist only in freqtide-pas.
#include <gtest/gtest.h>

#include "core/normalise.h"
#include "core/settings.h"

namespace {

// Checks how stereo changes normalisation: mono's limits of 1024 points and 88200 Hz are halved,
// and the step rate follows the reduced length, 512 / 1 = 512.
TEST(NormaliseStereo, HalvesTheLimits) {
    settings = default_settings();
    settings.stereo = 1;
    settings.sample_rate = 48000;
    normalise_settings();
    EXPECT_EQ(settings.fft_length, 512);
    EXPECT_EQ(settings.sample_rate, 44100);
    EXPECT_EQ(settings.step_rate, 512);
}

// The pair {0, 1} shows the dependency: a difference flag without stereo is cleared, while {1, -3}
// keeps it as 1.
TEST(NormaliseStereo, FlagsBecomeOneAndDifferenceNeedsStereo) {
    const struct {
        int16_t stereo, difference, want_stereo, want_difference;
    } cases[] = {{5, 7, 1, 1}, {0, 1, 0, 0}, {-1, 0, 1, 0}, {1, -3, 1, 1}};
    for (const auto& c : cases) {
        settings = default_settings();
        settings.stereo = c.stereo;
        settings.stereo_difference = c.difference;
        normalise_settings();
        EXPECT_EQ(settings.stereo, c.want_stereo) << c.stereo << "," << c.difference;
        EXPECT_EQ(settings.stereo_difference, c.want_difference) << c.stereo << "," << c.difference;
    }
}

}  // namespace
