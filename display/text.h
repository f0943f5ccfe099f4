// 8 x 16 text and solid boxes on the banked screen.
#pragma once

#include <cstdint>

void draw_text(uint16_t x, uint16_t y, uint16_t colour, const char* text);
void fill_rect(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2, uint16_t colour);
