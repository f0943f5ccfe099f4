// Gathering 8-bit frames in freqtide-sb: pre-emphasis, window, frames that
// run on into the next block, and the end-of-block wait.
#include <gtest/gtest.h>

#include <cstdint>

#include "analysis/fft.h"
#include "analysis/window.h"
#include "capture/backend.h"
#include "core/capture_ring.h"
#include "core/settings.h"
#include "support/program_fixture.h"

namespace {

using program_fixture::ProgramPc;

// The sample at frame i of block b: distinct enough to tell blocks and
// positions apart, with steps large enough to wrap the order-2 values.
uint8_t sample(int block, int i) {
    return uint8_t((block * 61 + i * 37 + (i * i) % 23) & 0xFF);
}

// The 32-bit product of a 386 (high part dropped), shifted, kept to 16 bits.
int16_t windowed(int64_t x, int16_t w, int shift) {
    const int32_t product = int32_t(uint32_t(uint64_t(x) * uint64_t(int64_t(w))));
    return int16_t(uint16_t(uint32_t(product >> shift)));
}

class Gather8 : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(pc_.start());
        pc_.call([] { capture_stop(); });
        for (int b = 0; b < 4; ++b)
            for (int i = 0; i < 1024; ++i) ring.block_data[b][i] = sample(b, i);
        for (int b = 0; b < 4; ++b) ring.block_full[b] = 1;
    }
    ProgramPc pc_{{.keys = "{wait 100000}z"}};
};

TEST_F(Gather8, EveryOrderAndOffset) {
    const int n = 1024;
    for (int order = 0; order <= 2; ++order) {
        for (int offset : {0, 205, 820}) {
            settings.difference_order = int16_t(order);
            ring.read_index = 3;
            ring.read_offset = int16_t(offset);
            pc_.call([] { gather_frame(); });
            // The frame starting at 820 of block 3 takes its last 820 from
            // the start of block 0.
            int64_t p = sample(3, offset), q = p;
            for (int k = 0; k < n; ++k) {
                const int at = offset + k;
                const int64_t u = at < n ? sample(3, at) : sample(0, at - n);
                const int64_t x = order == 0 ? u - 128 : order == 1 ? u - p : u - 2 * p + q;
                q = p;
                p = u;
                ASSERT_EQ(frame_buffer[k], windowed(x, window_table[k], 7))
                    << "order " << order << " offset " << offset << " k " << k;
            }
        }
    }
}

TEST_F(Gather8, SilenceAndFullScaleWithARectangularWindow) {
    settings.window_function = 6;
    pc_.call([] { build_window_table(); });
    settings.difference_order = 0;
    ring.read_index = 0;
    ring.read_offset = 0;
    for (int i = 0; i < 1024; ++i) ring.block_data[0][i] = i < 512 ? 128 : 255;
    pc_.call([] { gather_frame(); });
    EXPECT_EQ(frame_buffer[0], 0);
    EXPECT_EQ(frame_buffer[511], 0);
    EXPECT_EQ(frame_buffer[512], (127 * 32767) >> 7);
}

TEST_F(Gather8, FrameEndWaitsForTheNextBlock) {
    // 1024 points at accel 1: the frame is only finished when the next
    // block is full, although none of its samples is used.
    ring.read_index = 0;
    ring.read_offset = 0;
    ring.fill_index = 1;
    ring.block_full[1] = 0;
    const pc::Ticks when = pc_.machine().now() + 5 * pc::kMillisecond;
    pc_.machine().scheduler().at(when, [] { block_complete(); });
    pc_.call([] { gather_frame(); });
    EXPECT_GE(pc_.machine().now(), when);
    EXPECT_EQ(ring.block_full[1], 1);
}

TEST_F(Gather8, AKeyEndsTheWaitAndTheFrameUsesWhatIsThere) {
    pc_.set_keys("k");
    ring.read_index = 2;
    ring.read_offset = 820;
    ring.block_full[3] = 0;
    settings.difference_order = 0;
    const pc::Ticks before = pc_.machine().now();
    pc_.call([] { gather_frame(); });
    EXPECT_LT(pc_.machine().now() - before, pc::kMillisecond);
    EXPECT_EQ(frame_buffer[1023], windowed(int64_t(sample(3, 819)) - 128, window_table[1023], 7));
}

}  // namespace
