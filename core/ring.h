// The four capture blocks shared with the capture back end's interrupt
// handler, and the statistics of frames against completed blocks.
#pragma once

#include <cstdint>

// NOLINTNEXTLINE(bugprone-reserved-identifier): __i0 is clang's, in the implicit assignment
struct CaptureRing {
    uint8_t* block_data[4];  // in conventional memory (DMA reaches it)
    volatile int16_t block_full[4];
    volatile int16_t block_armed[4];
    volatile int16_t arm_index;
    volatile int16_t fill_index;
    volatile int16_t read_index;
    int16_t read_offset;
    volatile int32_t completed_blocks;
};
extern CaptureRing ring;

extern volatile int32_t frame_count;

void reset_ring();
// The ring's half of arming the next block: arm_index moves on and that
// block is marked armed. The back end's half follows (backend_block_armed).
void mark_next_block_armed();
// Called by the back end's interrupt handler once per filled block.
void block_complete();
void reset_statistics();
// frame_count / completed_blocks; false when no block has completed.
bool achieved_rate(double* rate);
