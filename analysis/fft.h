// The fixed-point real FFT: its twiddle and bin-index tables and the
// in-place transform of fft_points signed 16-bit samples into fft_points / 2
// complex bins, left in bit-reversed order.
#pragma once

#include <cstdint>

// The length the tables were built for; 0 while no tables exist.
extern int16_t fft_points;
// fft_points entries, seen as pairs (-sin, -cos) of Q15 twiddles (-32768
// stands for 1.0), stored in bit-reversed order of their angles.
extern int16_t* SineTable;
// fft_points / 2 entries: entry k is the word index, within the transformed
// buffer, of the complex value of bin k (real part first).
extern int16_t* BitReversed;

// Sets fft_points = n and allocates and fills both tables from the near heap;
// ends the program through fatal_exit when they do not fit.
void build_fft_tables(int16_t n);
// Frees BitReversed, then SineTable; fft_points = 0.
void free_fft_tables();
// Transforms fft_points samples in place: words 0 and 1 hold bin 0 (twice
// the mean, and 0), words BitReversed[k] and BitReversed[k] + 1 bin k scaled
// by 2 / fft_points.
void real_fft(int16_t* buffer);
