// The four capture blocks shared with the capture back end's interrupt
// handler, the analysis buffers and the analysis loop.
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

extern int16_t* frame_buffer;
extern int16_t* second_frame_buffer;
extern int16_t* column_history;
extern int16_t* second_column_history;

extern int16_t draw_column;
extern int16_t cursor_column;
extern uint32_t last_mark_time;
extern volatile int32_t frame_count;

void allocate_buffers();
void reset_ring();
void arm_next_block();
void block_complete();
void reset_statistics();
// frame_count / completed_blocks; false when no block has completed.
bool achieved_rate(double* rate);
void analysis_loop();
// Gathers the frame at read_offset of block read_index (exposed for tests).
void gather_frame();
// One pass's ring service: arms the next block when the back end needs one
// and gives up the block being read when the back end is about to fill it.
void service_ring();
// Moves read_offset on by step_rate, releasing the block at its end.
void advance_read_position();
// Back to the power-on state of the ring, the buffers and the loop state.
void reset_capture_ring_state();
