// The ring protocol between the loop and the real capture back end, and
// the loop's read position.
#include <gtest/gtest.h>

#include "capture/backend.h"
#include "core/capture_ring.h"
#include "core/lifecycle.h"
#include "core/settings.h"
#include "dos/dosrt.h"
#include "support/program_fixture.h"

namespace {

using program_fixture::ProgramPc;

// Runs the machine (its interrupts included) until `done` holds.
void run_until(ProgramPc& pc, const std::function<bool()>& done) {
    pc.call([&] {
        const uint32_t start = dosrt::clock_ms();
        while (!done() && dosrt::clock_ms() - start < 5000) dosrt::idle();
    });
    ASSERT_TRUE(done()) << "gave up after 5 s of virtual time";
}

TEST(RingProtocol, BlockCompleteMarksInRingOrder) {
    ProgramPc pc;
    pc.call([] {
        reset_program_state();
        reset_ring();
    });
    EXPECT_EQ(ring.arm_index, 3);
    for (int i = 0; i < 5; ++i) {
        const int16_t filled = ring.fill_index;
        EXPECT_EQ(filled, i % 4);
        ring.block_armed[filled] = 1;
        block_complete();
        EXPECT_EQ(ring.block_full[filled], 1);
        EXPECT_EQ(ring.block_armed[filled], 0);
        EXPECT_EQ(ring.completed_blocks, i + 1);
    }
    EXPECT_EQ(ring.fill_index, 1);
}

TEST(RingProtocol, FallingBehindGivesUpTheBlockBeingRead) {
    // No block is ever read: the loop only services the ring, as it does
    // once per key press while frozen.
    ProgramPc pc({.keys = "{wait 100000}z"});
    ASSERT_FALSE(pc.start());
    ASSERT_EQ(ring.arm_index, 0);
    pc.call([] { service_ring(); });
    EXPECT_EQ(ring.arm_index, 1);
    EXPECT_EQ(ring.block_armed[1], 1);

    // After the two armed blocks the back end stops.
    run_until(pc, [] { return ring.fill_index == 2; });
    pc.call([] {
        const uint32_t start = dosrt::clock_ms();
        while (dosrt::clock_ms() - start < 300) dosrt::idle();
    });
    EXPECT_EQ(ring.completed_blocks, 2);
    EXPECT_EQ(ring.fill_index, 2);

    // Each service arms one more; the fourth lands on the block being read,
    // which is given up: reading goes on at offset 0 of the next one.
    ring.read_offset = 205;
    const int16_t arms[] = {2, 3};
    for (int16_t arm : arms) {
        pc.call([] { service_ring(); });
        EXPECT_EQ(ring.arm_index, arm);
        EXPECT_EQ(ring.read_index, 0);
        run_until(pc, [arm] { return ring.fill_index == ((arm + 1) & 3); });
    }
    EXPECT_EQ(ring.block_full[0] + ring.block_full[1] + ring.block_full[2] + ring.block_full[3], 4);
    pc.call([] { service_ring(); });
    EXPECT_EQ(ring.arm_index, 0);
    EXPECT_EQ(ring.read_index, 1);
    EXPECT_EQ(ring.read_offset, 0);
    EXPECT_EQ(ring.block_full[0], 0);
    EXPECT_EQ(ring.block_full[1], 1);
    // The back end fills the block given up.
    run_until(pc, [] { return ring.fill_index == 1; });
    EXPECT_EQ(ring.block_full[0], 1);
}

TEST(RingProtocol, ServiceArmsOnlyWhenTheBackEndNeedsABlock) {
    ProgramPc pc({.keys = "{wait 100000}z"});
    ASSERT_FALSE(pc.start());
    pc.call([] { service_ring(); });
    ASSERT_EQ(ring.arm_index, 1);
    // Block 0 being filled and block 1 armed: nothing more to arm.
    pc.call([] { service_ring(); });
    EXPECT_EQ(ring.arm_index, 1);
}

TEST(ReadPosition, FramesPerBlockFollowTheStepRate) {
    const struct {
        int16_t length, accel;
        std::vector<int16_t> starts;
    } cases[] = {
        {1024, 1, {0}},
        {1024, 3, {0, 342, 684}},
        {1024, 5, {0, 205, 410, 615, 820}},
        {64, 3, {0, 22, 44}},
    };
    for (const auto& c : cases) {
        settings = default_settings();
        settings.fft_length = c.length;
        settings.accel_factor = c.accel;
        update_step_rate();
        ring = CaptureRing{};
        ring.read_index = 3;
        ring.block_full[3] = 1;
        for (int16_t start : c.starts) {
            EXPECT_EQ(ring.read_index, 3);
            EXPECT_EQ(ring.read_offset, start) << c.length << "/" << c.accel;
            advance_read_position();
        }
        EXPECT_EQ(ring.read_index, 0) << "the block is released after its last frame";
        EXPECT_EQ(ring.read_offset, 0);
        EXPECT_EQ(ring.block_full[3], 0);
    }
}

TEST(AchievedRate, NothingWithoutACompletedBlock) {
    ring = CaptureRing{};
    frame_count = 100;
    double rate = -1;
    EXPECT_FALSE(achieved_rate(&rate));
    ring.completed_blocks = 40;
    EXPECT_TRUE(achieved_rate(&rate));
    EXPECT_DOUBLE_EQ(rate, 2.5);
}

}  // namespace
