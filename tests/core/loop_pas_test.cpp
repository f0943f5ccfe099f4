// The analysis loop in stereo: one-second marks above both strips.
#include <gtest/gtest.h>

#include <vector>

#include "core/capture_ring.h"
#include "core/settings.h"
#include "dos/dosrt.h"
#include "support/program_fixture.h"

namespace {

using program_fixture::ProgramPc;

std::vector<int> marked_columns(ProgramPc& pc, int top_row) {
    std::vector<int> columns;
    for (int x = 25; x < 800; ++x)
        if (pc.pixel(x, top_row) == 1 && pc.pixel(x, top_row + 1) == 1 &&
            pc.pixel(x, top_row + 2) == 1)
            columns.push_back(x);
    return columns;
}

TEST(LoopStereo, TimeMarksAboveBothStrips) {
    ProgramPc pc(program_fixture::Options{.signal = program_fixture::sine(3000, 0.5)});
    pc.write_file("FREQTIDE.INI", "STEREO: 1\r\nFFT LENGTH: 256\r\nPIXEL HEIGHT: 2\r\n");
    ASSERT_FALSE(pc.start());
    ASSERT_EQ(settings.pixel_height, 2);
    pc.set_keys("{wait 2500}q");
    pc.call([] {
        last_mark_time = dosrt::clock_ms();
        analysis_loop();
    });
    // 2.5 s: a mark after the first and after the second second, at the
    // same columns above the lower strip (rows 341..343) and the upper one
    // (rows 80..82).
    const auto lower = marked_columns(pc, 341);
    const auto upper = marked_columns(pc, 80);
    ASSERT_EQ(lower.size(), 2u);
    EXPECT_EQ(upper, lower);
    // About 44100 Hz / 256 points frames a second (the card's clock divisor
    // rounds the rate).
    EXPECT_NEAR(lower[0] - 25, 176, 8);
    EXPECT_NEAR(lower[1] - lower[0], 176, 8);
    EXPECT_EQ(pc.pixel(lower[0], 340), 0) << "nothing above the three rows";
    EXPECT_EQ(pc.pixel(lower[0], 79), 0);
}

}  // namespace
