// The analysis buffers and the analysis loop that consumes the capture ring.
#pragma once

#include <cstdint>

#include "core/ring.h"

extern int16_t* frame_buffer;
extern int16_t* second_frame_buffer;
extern int16_t* column_history;
extern int16_t* second_column_history;

extern int16_t draw_column;
extern int16_t cursor_column;
extern uint32_t last_mark_time;

void allocate_buffers();
// Arms the next block of the ring and hands it to the back end.
void arm_next_block();
void analysis_loop();
// Gathers the frame at read_offset of block read_index (exposed for tests).
void gather_frame();
// One pass's ring service: arms the next block when the back end needs one
// and gives up the block being read when the back end is about to fill it.
void service_ring();
// Moves read_offset on by step_rate, releasing the block at its end.
void advance_read_position();
