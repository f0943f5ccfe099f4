// The one-line editor for questions asked on the graphics screen.
#pragma once

#include <cstdint>

void read_line(char* buffer, int16_t size, uint16_t x, uint16_t y);
