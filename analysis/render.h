// Paints one spectrum as a screen column, and the cursor column ahead of it.
#pragma once

#include <cstdint>

void render_column(const int16_t* buffer, int16_t* history, int16_t x, int16_t base_row);
void draw_cursor_column(int16_t x, int16_t base_row);
