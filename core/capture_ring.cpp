// The capture ring shared with the back end's interrupt handler, the
// analysis buffers and the analysis loop that turns full blocks into
// screen columns.
#include "core/capture_ring.h"

#include <cstdio>
#include <cstring>

#include "analysis/fft.h"
#include "analysis/q15.h"
#include "analysis/render.h"
#include "analysis/window.h"
#include "capture/backend.h"
#include "core/fatal.h"
#include "core/keys.h"
#include "core/program.h"
#include "core/settings.h"
#include "display/layout.h"
#include "display/text.h"
#include "display/vesa.h"
#include "dos/dosrt.h"
#include "dos/program_data.h"

#if !defined(FREQTIDE_PAS)
#include "capture/sb/dma.h"
#endif

PROGRAM_STATE int16_t* frame_buffer = nullptr;
PROGRAM_STATE int16_t* second_frame_buffer = nullptr;
PROGRAM_STATE int16_t* column_history = nullptr;
PROGRAM_STATE int16_t* second_column_history = nullptr;

PROGRAM_STATE int16_t draw_column = 25;
PROGRAM_STATE int16_t cursor_column = 35;
PROGRAM_STATE uint32_t last_mark_time = 0;

namespace {

[[noreturn]] void buffers_failed() {
    fatal_exit("Unable to allocate enough memory for the buffers!");
}

}  // namespace

void allocate_buffers() {
    // freqtide-pas keeps 16-bit samples, interleaved in stereo; freqtide-sb
    // one byte per sample, with room to move the start past a 64 KiB page.
    const size_t block_bytes = kPasBuild ? size_t(settings.stereo + 1) * 1024 * 2 : 2048;
    for (int i = 0; i < 4; ++i) {
        void* block = dosrt::malloc(block_bytes);
        if (!block) buffers_failed();
#if !defined(FREQTIDE_PAS)
        block = dosrt::near_ptr(place_block(dosrt::near_offset(block), 1024));
#endif
        ring.block_data[i] = static_cast<uint8_t*>(block);
    }
    frame_buffer = static_cast<int16_t*>(dosrt::malloc(1024 * sizeof(int16_t)));
    window_table = static_cast<int16_t*>(dosrt::malloc(1024 * sizeof(int16_t)));
    column_history = static_cast<int16_t*>(dosrt::malloc(512 * sizeof(int16_t)));
    if (settings.stereo) {
        second_frame_buffer = static_cast<int16_t*>(dosrt::malloc(1024 * sizeof(int16_t)));
        second_column_history = static_cast<int16_t*>(dosrt::malloc(512 * sizeof(int16_t)));
    }
    if (!frame_buffer || !window_table || !column_history ||
        (settings.stereo && (!second_frame_buffer || !second_column_history)))
        buffers_failed();
    std::memset(column_history, 0, 512 * sizeof(int16_t));
    if (second_column_history) std::memset(second_column_history, 0, 512 * sizeof(int16_t));
}

void arm_next_block() {
    mark_next_block_armed();
    backend_block_armed();
}

// --- gathering ---------------------------------------------------------------
//
// In the arithmetic of analysis/q15.h, as the transform.

namespace {

inline int32_t sample16(const uint8_t* p) {
    return int16_t(uint16_t(p[0] | (p[1] << 8)));
}

// Waits at a block's end for the next block, or for a key, which lets the
// frame be finished from whatever that block holds.
void wait_for_block(int16_t block) {
    while (!ring.block_full[block] && !dosrt::kbhit()) dosrt::idle();
}

// Runs `take(data, position, k)` for the fft_length sample frames of the
// frame that starts at read_offset of block read_index; the end-of-block test
// follows every sample frame, the last one included.
template <class Take>
void walk_frame(Take&& take) {
    const int n = settings.fft_length;
    int16_t block = ring.read_index;
    int position = ring.read_offset;
    // At least one sample frame comes from the starting block, even when an
    // F key has made read_offset lie past the new block end.
    int first = n - position;
    if (first < 1) first = 1;
    const uint8_t* data = ring.block_data[block];
    int k = 0;
    for (; k < first; ++k) take(data, position + k, k);
    block = int16_t((block + 1) & 3);
    wait_for_block(block);
    data = ring.block_data[block];
    for (int i = 0; k < n; ++k, ++i) take(data, i, k);
}

// Samples of one channel of a frame, with the first repeated in the two
// places before it: the differencer's state at the start.
struct ChannelSamples {
    int32_t padded[2 + 1024];
    int32_t* x = padded + 2;
    void pad() { padded[0] = padded[1] = x[0]; }
};

// out[k] = the differenced sample k times window entry k, shifted down: what
// the differencer gives sample by sample, from the whole frame at once, so
// the loop runs several samples at a time.
// Built for AVX2 as well: integer arithmetic, the same either way. (clang
// builds no clones of a function template.)
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
#define GATHER_TARGETS __attribute__((target_clones("avx2", "default")))
#else
#define GATHER_TARGETS
#endif
template <int Order, int Shift>
GATHER_TARGETS void window_channel(const int32_t* x, int32_t bias, const int16_t* w, int16_t* out,
                                   int n) {
    for (int k = 0; k < n; ++k) {
        int32_t d;
        if constexpr (Order == 0)
            d = x[k] - bias;
        else if constexpr (Order == 1)
            d = x[k] - x[k - 1];
        else
            d = x[k] - 2 * x[k - 1] + x[k - 2];
        out[k] = q15::low16(q15::mul(d, w[k]) >> Shift);
    }
}

template <int Order>
void gather_8bit() {
    ChannelSamples s;
    walk_frame([&](const uint8_t* data, int position, int k) { s.x[k] = data[position]; });
    s.pad();
    window_channel<Order, 7>(s.x, Order == 0 ? 128 : 0, window_table, frame_buffer,
                             settings.fft_length);
}

template <int Order>
void gather_mono16() {
    ChannelSamples s;
    walk_frame(
        [&](const uint8_t* data, int position, int k) { s.x[k] = sample16(data + 2 * position); });
    s.pad();
    window_channel<Order, 15>(s.x, 0, window_table, frame_buffer, settings.fft_length);
}

template <int Order>
void gather_stereo16() {
    ChannelSamples left, right;
    walk_frame([&](const uint8_t* data, int position, int k) {
        const uint8_t* frame = data + 4 * position;
        left.x[k] = sample16(frame);
        right.x[k] = sample16(frame + 2);
    });
    left.pad();
    right.pad();
    window_channel<Order, 15>(left.x, 0, window_table, frame_buffer, settings.fft_length);
    window_channel<Order, 15>(right.x, 0, window_table, second_frame_buffer, settings.fft_length);
}

template <int Order>
void gather_sum_difference16() {
    // The sum is halved in orders 0 and 1 only.
    constexpr int kSumShift = Order == 2 ? 15 : 16;
    ChannelSamples sum, difference;
    walk_frame([&](const uint8_t* data, int position, int k) {
        const uint8_t* frame = data + 4 * position;
        const int32_t left = sample16(frame), right = sample16(frame + 2);
        sum.x[k] = left + right;
        difference.x[k] = left - right;
    });
    sum.pad();
    difference.pad();
    window_channel<Order, kSumShift>(sum.x, 0, window_table, frame_buffer, settings.fft_length);
    window_channel<Order, 15>(difference.x, 0, window_table, second_frame_buffer,
                              settings.fft_length);
}

// fn names a function template, which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define FREQTIDE_BY_ORDER(fn)            \
    switch (settings.difference_order) { \
        case 1:                          \
            fn<1>();                     \
            break;                       \
        case 2:                          \
            fn<2>();                     \
            break;                       \
        default:                         \
            fn<0>();                     \
            break;                       \
    }
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace

void gather_frame() {
    if (!kPasBuild) {
        FREQTIDE_BY_ORDER(gather_8bit)
    } else if (!settings.stereo) {
        FREQTIDE_BY_ORDER(gather_mono16)
    } else if (!settings.stereo_difference) {
        FREQTIDE_BY_ORDER(gather_stereo16)
    } else {
        FREQTIDE_BY_ORDER(gather_sum_difference16)
    }
}

#undef FREQTIDE_BY_ORDER

// --- the loop ----------------------------------------------------------------

namespace {

void advance_column(int16_t& column) {
    column = column == 799 ? int16_t(25) : int16_t(column + 1);
}

void set_time_marks() {
    const uint32_t now = dosrt::clock_ms();
    if (int64_t(now) - int64_t(last_mark_time) <= 1000) return;
    last_mark_time = now;
    const uint16_t x = uint16_t(draw_column);
    const int lower = 599 - (settings.fft_length / 2) * settings.pixel_height;
    for (int i = 0; i < 3; ++i) put_pixel(x, uint16_t(lower - i), 1);
    if (settings.stereo) {
        const int upper = 594 - settings.fft_length * settings.pixel_height;
        for (int i = 0; i < 3; ++i) put_pixel(x, uint16_t(upper - i), 1);
    }
}

}  // namespace

void service_ring() {
    // At most one block is armed per pass, so at most two are ever armed:
    // the one being filled and the next.
    if (ring.arm_index == ring.fill_index || ring.block_armed[ring.fill_index] == 0) {
        arm_next_block();
        if (ring.arm_index == ring.read_index) {
            // The back end is about to fill the block being read: give it up.
            ring.block_full[ring.read_index] = 0;
            ring.read_index = int16_t((ring.read_index + 1) & 3);
            ring.read_offset = 0;
        }
    }
}

void advance_read_position() {
    // What of a step runs past the block's end is dropped.
    ring.read_offset = int16_t(ring.read_offset + settings.step_rate);
    if (ring.read_offset >= settings.fft_length) {
        ring.block_full[ring.read_index] = 0;
        ring.read_index = int16_t((ring.read_index + 1) & 3);
        ring.read_offset = 0;
    }
}

void analysis_loop() {
    for (;;) {
        if (quit_requested) return;
        if (frozen || dosrt::kbhit()) {
            if (handle_key() == 0) return;
        }

        service_ring();

        while (!frozen && ring.block_full[ring.read_index] == 0 && !dosrt::kbhit()) dosrt::idle();
        if (frozen || ring.block_full[ring.read_index] == 0) continue;

        gather_frame();

        advance_read_position();

        real_fft(frame_buffer);
        render_column(frame_buffer, column_history, draw_column, 599);
        draw_cursor_column(cursor_column, 599);
        if (settings.stereo) {
            const int16_t upper_base = strip_base(1);
            real_fft(second_frame_buffer);
            render_column(second_frame_buffer, second_column_history, draw_column, upper_base);
            draw_cursor_column(cursor_column, upper_base);
        }

        set_time_marks();
        advance_column(draw_column);
        advance_column(cursor_column);

        frame_count = frame_count + 1;
        if (frame_count == 100 && !help_visible) draw_achieved_rate_field();
    }
}
