// The seven colour tables for indices 3 .. 255 with the three fixed colours
// 0 (black), 1 (white) and 2 (dark grey), and loading one into the DAC.
#pragma once

#include <cstdint>

struct PaletteTable {
    uint8_t rgb[256][3];  // red, green, blue at 8 bits
};

// Fills all 256 entries of palette p (any value other than 0 .. 6 gives the
// White ramp).
void make_palette(PaletteTable* table, int16_t p);
// Builds palette p, shifts every component right by 2 and loads all 256 DAC
// registers with one video BIOS call.
void load_palette(int16_t p);
// "HSV", "Threshold", "Cool", "Hot", "White", "Bone", "Copper" for 0 .. 6;
// any other value shows the White ramp and is named "White".
const char* palette_name(int16_t p);
