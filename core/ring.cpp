// The capture ring's own operations, shared by the analysis loop and the
// capture back end's interrupt handler.
#include "core/ring.h"

#include "dos/program_data.h"

// Statically initialised to zero, so block_data holds null pointers until something outside these
// functions sets them; reset_ring leaves them alone.
PROGRAM_STATE CaptureRing ring{};
PROGRAM_STATE volatile int32_t frame_count = 0;

void reset_ring() {
    // Starting at 3 makes the first mark_next_block_armed choose block 0, since (3 + 1) & 3 = 0;
    // fill_index starts there too.
    ring.arm_index = 3;
    ring.fill_index = 0;
    ring.read_index = 0;
    for (int i = 0; i < 4; ++i) {
        ring.block_full[i] = 0;
        ring.block_armed[i] = 0;
    }
}

void mark_next_block_armed() {
    const int16_t next = int16_t((ring.arm_index + 1) & 3);
    ring.arm_index = next;
    ring.block_armed[next] = 1;
}

void block_complete() {
    const int16_t filled = ring.fill_index;
    ring.completed_blocks = ring.completed_blocks + 1;
    ring.block_full[filled] = 1;
    ring.block_armed[filled] = 0;
    ring.fill_index = int16_t((filled + 1) & 3);
}

void reset_statistics() {
    frame_count = 0;
    ring.completed_blocks = 0;
}

bool achieved_rate(double* rate) {
    // Copied once, because the interrupt handler may raise the count between the test and the
    // division.
    const int32_t blocks = ring.completed_blocks;
    if (blocks <= 0) return false;
    *rate = double(frame_count) / double(blocks);
    return true;
}
