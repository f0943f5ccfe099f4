// freqtide-sb has no stereo: both flags stay 0 whatever they were given.
#include "core/settings.h"

#include <gtest/gtest.h>

#include "core/normalise.h"

namespace {

TEST(NormaliseSb, NoStereo) {
    settings = default_settings();
    settings.stereo = 1;
    settings.stereo_difference = 1;
    settings.sample_rate = 88200;
    normalise_settings();
    EXPECT_EQ(settings.stereo, 0);
    EXPECT_EQ(settings.stereo_difference, 0);
    EXPECT_EQ(settings.fft_length, 1024);
    EXPECT_EQ(settings.sample_rate, 88200);
}

}  // namespace
