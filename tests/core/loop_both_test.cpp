// The analysis loop on a running program: columns, time marks and the
// achieved-rate figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/capture_ring.h"
#include "core/settings.h"
#include "dos/dosrt.h"
#include "platform/trace.h"
#include "support/program_fixture.h"
#include "support/simulated_host_clock.h"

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

// The host stops the process for half a second and, later, for a tenth
// (a host whose clock moves only when the test says; the sound-server test
// stops the real process): on the realtime clock the emulated PC must not
// jump past the interrupts it was due, but run faster until it has caught
// up, with the loop arming blocks between them. A lost block shows in the
// program's own statistics: fewer blocks completed than the card's clock
// had time for.
TEST(Loop, AHostStallLosesNoBlock) {
    // The highest frame the card has asked its input for: its clock's count.
    auto heard = std::make_shared<std::atomic<uint64_t>>(0);
    test_support::SimulatedHostClock host;
    program_fixture::Options options;
    options.clock = pc::ClockMode::Realtime;
    options.host_clock = &host;
    options.signal = [heard](uint64_t n, int, double rate) {
        if (n + 1 > *heard) *heard = n + 1;
        return float(0.5 * std::sin(2.0 * M_PI * 3000.0 * double(n) / rate));
    };
    ProgramPc pc(options);
    ASSERT_FALSE(pc.start());
    pc::Scheduler& s = pc.machine().scheduler();
    const pc::Ticks t0 = pc.machine().now();
    const int32_t blocks_before = ring.completed_blocks;
    const uint64_t heard_before = *heard;
    for (auto [at_ms, stall_ms] : {std::pair{800, 500}, std::pair{2000, 100}})
        s.at(t0 + at_ms * pc::kMillisecond,
             [&host, ms = stall_ms] { host.stall(ms * pc::kMillisecond); });
    const pc::Ticks host_start = host.monotonic();
    run_loop(pc, "{wait 3000}q");
    const double host_seconds = double(host.monotonic() - host_start) / 1e9;

    const double blocks_due = double(*heard - heard_before) / settings.fft_length;
    const int32_t blocks = ring.completed_blocks - blocks_before;
    // The block being filled at the end, and the one the card was filling
    // at the start, are not counted; nor the Sound Blaster's sound between
    // two transfers (the loop arms the next block once it has drawn the
    // last). The stall would take 14 % of the blocks.
    EXPECT_GE(blocks, int32_t(0.97 * blocks_due) - 2)
        << blocks_due << " blocks' worth of sound passed";
    EXPECT_GE(frame_count, blocks - 2);
    // It caught up: the run took the program's 3 s and little more.
    EXPECT_LT(host_seconds, 3.4);
    EXPECT_LT(pc.machine().behind_host(), 100 * pc::kMillisecond);
}

// The card's blocks follow one another at one pace for minutes of the PC's
// time on the fast clock. The loop tests a block's flag, then looks at the
// keyboard, then makes the idle call: a block that ends while it looks
// (now and then right after a timer tick) must be taken at once, not a tick
// later with its sound gone. The bus trace gives the channel's terminal
// counts; they are collected every second of the PC's time, before the ring
// overwrites them.
TEST(Loop, BlocksKeepOnePaceForMinutes) {
    ProgramPc pc;
    pc::Machine& m = pc.machine();
    pc::Trace& trace = m.trace();
    trace.start();
    std::vector<pc::Ticks> counts;
    uint64_t next = 0;
    bool overwritten = false;
    std::function<void()> collect = [&] {
        if (trace.first_kept() > next) overwritten = true;
        for (uint64_t n = std::max(next, trace.first_kept()); n < trace.recorded(); ++n)
            if (trace.at(n).kind == pc::TraceKind::DmaTerminalCount)
                counts.push_back(trace.at(n).time);
        next = trace.recorded();
        m.scheduler().after(pc::kSecond, collect);
    };
    m.scheduler().after(pc::kSecond, collect);
    constexpr int kSeconds = 330;
    pc.set_keys("{wait " + std::to_string(kSeconds * 1000) + "}q");
    pc.run();
    collect();
    ASSERT_FALSE(overwritten) << "the trace ring went round between two looks";
    ASSERT_GT(counts.size(), 100u);
    std::vector<pc::Ticks> gaps;
    for (size_t i = 1; i < counts.size(); ++i) gaps.push_back(counts[i] - counts[i - 1]);
    const pc::Ticks shortest = *std::min_element(gaps.begin(), gaps.end());
    // The Sound Blaster's sound between two transfers (the loop arms the
    // next block once it has drawn the last) is some tens of microseconds;
    // a timer tick is 55 ms.
    size_t uneven = 0;
    pc::Ticks longest = 0;
    for (pc::Ticks g : gaps) {
        if (g > shortest + pc::kMillisecond) ++uneven;
        longest = std::max(longest, g);
    }
    EXPECT_EQ(uneven, 0u) << "blocks " << shortest / pc::kMicrosecond << " us apart, but " << uneven
                          << " gaps longer than that by more than 1 ms, the longest "
                          << longest / pc::kMicrosecond << " us";
    EXPECT_GT(counts.back() - counts.front(), (kSeconds - 10) * pc::kSecond);
}

}  // namespace
