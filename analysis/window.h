// The window table: one Q15 coefficient per input sample of an analysis
// frame (32767 stands for 1.0), for the selected window function and length.
#pragma once

#include <cstdint>

// The table's storage, 1024 entries; allocate_buffers provides it before the
// first build, and it lives for the whole run.
extern int16_t* window_table;

// Fills out[0 .. n-1] with the coefficients of `window_function` (any value
// other than 1 .. 6 gives Hamming) for length n; `alpha` is the Gaussian's.
void compute_window(int16_t* out, int n, int window_function, double alpha);

// Fills window_table for settings.window_function, settings.fft_length and
// settings.gaussian_alpha. When window_output_name is set, writes the table
// to that text file, one value per line (or reports that it cannot be
// opened and waits for a key), and clears window_output_name.
void build_window_table();
