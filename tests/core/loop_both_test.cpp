// The analysis loop on a running program: columns, time marks and the
// achieved-rate figure.
#include <gtest/gtest.h>

#include <vector>

#include "core/capture_ring.h"
#include "core/settings.h"
#include "dos/dosrt.h"
#include "support/program_fixture.h"

namespace {

using program_fixture::ProgramPc;

void run_loop(ProgramPc& pc, const std::string& keys) {
    pc.set_keys(keys);
    pc.call([] {
        last_mark_time = dosrt::clock_ms();
        analysis_loop();
    });
}

TEST(Loop, ColumnsWrapWithTheCursorTenAhead) {
    ProgramPc pc;
    ASSERT_FALSE(pc.start());
    draw_column = 797;
    cursor_column = 789;         // pairs with 799 ten columns on
    run_loop(pc, "{wait 80}q");  // a few blocks of 1024 at 44100 Hz
    const int frames = frame_count;
    ASSERT_GE(frames, 3) << "enough frames to wrap";
    auto advance = [](int c, int n) {
        for (int i = 0; i < n; ++i) c = c == 799 ? 25 : c + 1;
        return c;
    };
    EXPECT_EQ(draw_column, advance(797, frames));
    EXPECT_EQ(cursor_column, advance(789, frames));
}

TEST(Loop, OneMarkPerSecondAboveTheStrip) {
    ProgramPc pc;
    ASSERT_FALSE(pc.start());
    run_loop(pc, "{wait 3500}q");
    std::vector<int> marks;
    for (int x = 25; x < 800; ++x)
        if (pc.pixel(x, 85) == 1 && pc.pixel(x, 86) == 1 && pc.pixel(x, 87) == 1)
            marks.push_back(x);
    ASSERT_EQ(marks.size(), 3u);
    // 44100 / 1024 is about 43 frames a second.
    EXPECT_NEAR(marks[1] - marks[0], 43, 2);
    EXPECT_NEAR(marks[2] - marks[1], 43, 2);
}

TEST(Loop, AchievedRateDrawnAtTheHundredthFrame) {
    const auto figure_pixels = [](ProgramPc& pc) {
        int n = 0;
        for (int y = 50; y <= 65; ++y)
            for (int x = 100; x <= 155; ++x) n += pc.pixel(x, y) == 1;
        return n;
    };
    ProgramPc early;
    ASSERT_FALSE(early.start());
    run_loop(early, "{wait 2000}q");  // about 86 frames
    EXPECT_LT(frame_count, 100);
    EXPECT_EQ(figure_pixels(early), 0);

    ProgramPc late;
    ASSERT_FALSE(late.start());
    run_loop(late, "{wait 3000}q");
    EXPECT_GE(frame_count, 100);
    EXPECT_GT(figure_pixels(late), 0);

    // Over the help screen the figure is not drawn: the box keeps what the
    // help text put there.
    ProgramPc help;
    ASSERT_FALSE(help.start());
    help.key("H");
    std::vector<uint8_t> before;
    for (int y = 50; y <= 65; ++y)
        for (int x = 100; x <= 155; ++x) before.push_back(help.pixel(x, y));
    run_loop(help, "{wait 3000}q");
    EXPECT_EQ(help_visible, 1);
    EXPECT_GE(frame_count, 100);
    std::vector<uint8_t> after;
    for (int y = 50; y <= 65; ++y)
        for (int x = 100; x <= 155; ++x) after.push_back(help.pixel(x, y));
    EXPECT_EQ(after, before);
}

}  // namespace
