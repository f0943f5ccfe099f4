// Gathering 16-bit frames in freqtide-pas: mono, stereo and sum/difference,
// each with the three difference orders, frames running on into the next
// block.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "analysis/fft.h"
#include "analysis/window.h"
#include "capture/backend.h"
#include "core/capture_ring.h"
#include "core/settings.h"
#include "support/program_fixture.h"

namespace {

using program_fixture::ProgramPc;

using SampleFn = std::function<int16_t(int block, int frame, int channel)>;

// Keeps the low 16 bits of the sum, so large values wrap to negative ones. Block 3, frame 0,
// channel 1 gives 23757 + 12345 = 36102, stored as -29434.
int16_t busy_sample(int block, int frame, int channel) {
    return int16_t(uint16_t(block * 7919 + frame * 4099 + channel * 12345 + frame * frame * 31));
}

// Drops the high half of the product before the shift, as a 32-bit multiply does. An order-2 value
// of 131070 times 32767 wraps to -196606, and the shift by 15 gives -6; a wider product would
// change the expected frame.
int16_t windowed(int64_t x, int16_t w, int shift) {
    const int32_t product = int32_t(uint32_t(uint64_t(x) * uint64_t(int64_t(w))));
    return int16_t(uint16_t(uint32_t(product >> shift)));
}

void fill_blocks(const SampleFn& s) {
    const int channels = settings.stereo + 1;
    for (int b = 0; b < 4; ++b) {
        for (int f = 0; f < 1024 / channels; ++f) {
            for (int c = 0; c < channels; ++c) {
                const uint16_t v = uint16_t(s(b, f, c));
                // Channels are interleaved: in stereo, channel 1 of frame 5 is sample 11, at byte
                // 22, low byte first.
                uint8_t* at = ring.block_data[b] + 2 * (f * channels + c);
                at[0] = uint8_t(v);
                at[1] = uint8_t(v >> 8);
            }
        }
        // With capture stopped nothing else marks a block full, and gather_frame waits for the
        // blocks its frame reaches.
        ring.block_full[b] = 1;
    }
}

struct Channel {
    int64_t p = 0, q = 0;
    int64_t step(int order, int64_t x) {
        // Samples 10, 13, 20 give 20 at order 0, 7 at order 1 and 20 - 26 + 10 = 4 at order 2.
        const int64_t d = order == 0 ? x : order == 1 ? x - p : x - 2 * p + q;
        q = p;
        p = x;
        return d;
    }
};

enum class Mode { Mono, Stereo, SumDifference };

// The reference: the frame that starts at `offset` of block 3.
void expect_frame(Mode mode, int order, int offset, const SampleFn& s) {
    const int n = settings.fft_length;
    // Relies on a block holding exactly n frames. With n = 512 and offset 308, k = 204 is frame 0
    // of block 0.
    auto at = [&](int k, int c) -> int64_t {
        const int i = offset + k;
        return i < n ? s(3, i, c) : s(0, i - n, c);
    };
    auto inputs = [&](int k, int64_t* a, int64_t* b) {
        const int64_t l = at(k, 0);
        const int64_t r = mode == Mode::Mono ? 0 : at(k, 1);
        if (mode == Mode::SumDifference) {
            *a = l + r;
            *b = l - r;
        } else {
            *a = l;
            *b = r;
        }
    };
    Channel lower, upper;
    int64_t a0, b0;
    inputs(0, &a0, &b0);
    // Both past samples start as the frame's first one, so orders 1 and 2 begin with 0 instead of
    // a jump from silence.
    lower.p = lower.q = a0;
    upper.p = upper.q = b0;
    // The sum of two channels needs one more bit, which the shift by 16 takes back at orders 0 and
    // 1. Order 2 and the difference channel keep 15.
    const int sum_shift = mode == Mode::SumDifference && order < 2 ? 16 : 15;
    for (int k = 0; k < n; ++k) {
        int64_t a, b;
        inputs(k, &a, &b);
        const int16_t w = window_table[k];
        // step() moves the history on, so it must run once for each k, in order.
        ASSERT_EQ(frame_buffer[k], windowed(lower.step(order, a), w, sum_shift))
            << "order " << order << " offset " << offset << " k " << k;
        if (mode != Mode::Mono) {
            ASSERT_EQ(second_frame_buffer[k], windowed(upper.step(order, b), w, 15))
                << "order " << order << " offset " << offset << " k " << k;
        }
    }
}

void gather_all(ProgramPc& pc, Mode mode, const SampleFn& s) {
    fill_blocks(s);
    settings.stereo_difference = mode == Mode::SumDifference;
    const int n = settings.fft_length;
    for (int order = 0; order <= 2; ++order) {
        // For n = 1024 these are 0, 204 and 820: the first frame stays inside block 3, the others
        // run on into block 0.
        for (int offset : {0, n / 5, n - 204}) {
            settings.difference_order = int16_t(order);
            ring.read_index = 3;
            ring.read_offset = int16_t(offset);
            pc.call([] { gather_frame(); });
            expect_frame(mode, order, offset, s);
        }
    }
}

class GatherPas : public ::testing::Test {
  protected:
    void start(bool stereo) {
        if (stereo) pc_.write_file("FREQTIDE.INI", "STEREO: 1\r\n");
        ASSERT_FALSE(pc_.start());
        // Otherwise incoming sound could overwrite the blocks that the tests fill by hand.
        pc_.call([] { capture_stop(); });
    }
    ProgramPc pc_{{.keys = "{wait 100000}z"}};
};

TEST_F(GatherPas, Mono) {
    start(false);
    gather_all(pc_, Mode::Mono, busy_sample);
}

TEST_F(GatherPas, Stereo) {
    start(true);
    ASSERT_EQ(settings.fft_length, 512);
    gather_all(pc_, Mode::Stereo, busy_sample);
}

TEST_F(GatherPas, SumAndDifference) {
    start(true);
    gather_all(pc_, Mode::SumDifference, busy_sample);
}

TEST_F(GatherPas, EqualChannelsGiveAnEmptyDifference) {
    start(true);
    const SampleFn same = [](int b, int f, int) {
        // Values stay within 16000 of zero, so even a doubled step of 64000 times 32767 fits in 32
        // bits and the sum frame can equal the mono one.
        return int16_t(((b * 13 + f * 29) % 2001) * 16 - 16000);
    };
    fill_blocks(same);
    settings.stereo_difference = 1;
    // Order 2 is left out because its sum is not halved and so would not match a mono frame.
    for (int order = 0; order <= 1; ++order) {
        settings.difference_order = int16_t(order);
        ring.read_index = 3;
        ring.read_offset = 100;
        pc_.call([] { gather_frame(); });
        Channel mono;
        mono.p = mono.q = same(3, 100, 0);
        for (int k = 0; k < 512; ++k) {
            const int i = 100 + k;
            const int64_t x = i < 512 ? same(3, i, 0) : same(0, i - 512, 0);
            ASSERT_EQ(second_frame_buffer[k], 0) << k;
            ASSERT_EQ(frame_buffer[k], windowed(mono.step(order, x), window_table[k], 15))
                << "order " << order << ": the same as a mono frame of the left samples, k " << k;
        }
    }
}

}  // namespace
