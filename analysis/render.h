// Paints one spectrum as a screen column, and the cursor column ahead of it.
#pragma once

#include <cstdint>

void render_column(const int16_t* buffer, int16_t* history, int16_t x, int16_t base_row);
void draw_cursor_column(int16_t x, int16_t base_row);

// The intensity (0..65535) of one bin with squared magnitude P: the value of
// the extended-precision formula, computed by the column's fast path.
uint16_t linear_intensity(float factor, uint32_t squared_magnitude);
uint16_t log_intensity(float factor, int16_t base, uint32_t squared_magnitude);
// The intensities of the fft_points / 2 bins of a transformed buffer, read
// through BitReversed with the current scale settings.
void column_intensities(const int16_t* buffer, uint16_t* intensity);
