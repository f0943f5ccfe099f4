// What each capture back end offers the rest of the program.
#pragma once

#include <cstdint>

// Starts capture at settings.sample_rate: resets the ring and arms block 0.
// Ends the program through fatal_exit on failure.
void capture_start();
// Stops capture and puts back everything capture start took.
void capture_stop();
// Whether capture is running (started and not yet stopped).
bool capture_running();
// The back end's half of arm_next_block: block ring.arm_index has just
// been armed for settings.fft_length sample frames.
void backend_block_armed();
