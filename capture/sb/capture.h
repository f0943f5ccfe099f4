// The Sound Blaster capture cycle: one single-cycle DMA transfer per armed
// block of the capture ring, started by arm_next_block when the card is
// idle and by the interrupt handler when a transfer ends. capture_start,
// capture_stop and the rest of what the program uses are in
// capture/backend.h.
#pragma once

#include <cstdint>

#include "dos/types.h"

// A transfer is in flight: set when one starts, cleared by the interrupt
// handler when no armed block follows (and by capture_stop).
extern volatile int16_t transfer_busy;
// The handler of vector 8 + irq before capture start.
extern pc::FarPtr old_vector;

// Starts the transfer of settings.fft_length bytes into block fill_index.
void start_block_transfer();
// The handler on vector 8 + irq.
void sb_interrupt_handler(pc::Regs& regs);
