#include "display/palette.h"

#include "dos/dosrt.h"
#include "dos/pc.h"

namespace {

const char* const kPaletteNames[] = {"HSV", "Threshold", "Cool", "Hot", "White", "Bone", "Copper"};

// The ramps' slopes as doubles. Their products with an index and the sums
// with the integer offsets are exact in extended precision, and only then
// truncated: 1.2 lies just below 1.2, so 1.2 x 5 truncates to 5.
constexpr double kHotSlope = 2.66667;
constexpr double kBoneSlow = 0.88889;
constexpr double kBoneFast = 1.2;
constexpr double kCopperRed = 1.23;
constexpr double kCopperGreen = 0.78;

// t(slope x i + offset), truncated toward zero.
uint8_t ramp(double slope, int i, long double offset = 0) {
    return static_cast<uint8_t>(static_cast<int>(static_cast<long double>(slope) * i + offset));
}

void set(PaletteTable* t, int i, int r, int g, int b) {
    t->rgb[i][0] = static_cast<uint8_t>(r);
    t->rgb[i][1] = static_cast<uint8_t>(g);
    t->rgb[i][2] = static_cast<uint8_t>(b);
}

// Blue through cyan, green and yellow to red.
void hsv_entry(PaletteTable* t, int i) {
    if (i < 64)
        set(t, i, 0, 4 * i, 255);
    else if (i < 128)
        set(t, i, 0, 255, 510 - 4 * i);
    else if (i < 192)
        set(t, i, 4 * i - 510, 255, 0);
    else
        set(t, i, 255, 1020 - 4 * i, 0);
}

void ramp_entry(PaletteTable* t, int i, int16_t p) {
    switch (p) {
        case 0:
            hsv_entry(t, i);
            break;
        case 1:
            if (i < 16)
                set(t, i, 0, 0, 0);
            else
                hsv_entry(t, i);
            break;
        case 2:
            set(t, i, i, 255 - i, 255);
            break;
        case 3:
            if (i < 96)
                set(t, i, ramp(kHotSlope, i, 0.5f), 0, 0);
            else if (i < 192)
                set(t, i, 255, ramp(kHotSlope, i, -254), 0);
            else
                set(t, i, 255, 255, 4 * i - 766);
            break;
        case 5:
            if (i < 96) {
                set(t, i, ramp(kBoneSlow, i), ramp(kBoneSlow, i), ramp(kBoneFast, i));
            } else if (i < 192) {
                set(t, i, ramp(kBoneSlow, i), ramp(kBoneFast, i, -29), ramp(kBoneSlow, i, 29));
            } else {
                set(t, i, ramp(kBoneFast, i, -60), ramp(kBoneSlow, i, 29), ramp(kBoneSlow, i, 29));
            }
            break;
        case 6:
            set(t, i, i < 208 ? ramp(kCopperRed, i) : 255, ramp(kCopperGreen, i), ramp(0.5f, i));
            break;
        default:  // White, and any palette number without a table of its own
            set(t, i, i, i, i);
            break;
    }
}

}  // namespace

void make_palette(PaletteTable* table, int16_t p) {
    set(table, 0, 0, 0, 0);
    set(table, 1, 255, 255, 255);
    set(table, 2, 64, 64, 64);
    for (int i = 3; i < 256; ++i) ramp_entry(table, i, p);
}

void load_palette(int16_t p) {
    // The BIOS reads the table from conventional memory: build it there.
    auto* table = static_cast<PaletteTable*>(dosrt::malloc(sizeof(PaletteTable)));
    bool far_block = false;
    if (!table) {
        table = static_cast<PaletteTable*>(dosrt::farmalloc(sizeof(PaletteTable)));
        far_block = true;
    }
    if (!table) return;  // no memory at all: the DAC keeps its colours
    make_palette(table, p);
    for (auto& entry : table->rgb)
        for (auto& component : entry) component = static_cast<uint8_t>(component >> 2);
    const pc::FarPtr address = dosrt::far_address(table);
    pc::Regs regs;
    regs.ax = 0x1012;  // set a block of DAC registers
    regs.bx = 0;
    regs.cx = 256;
    regs.es = address.segment;
    regs.dx = address.offset;
    pc::int86(0x10, regs);
    if (far_block)
        dosrt::farfree(table);
    else
        dosrt::free(table);
}

const char* palette_name(int16_t p) {
    return p >= 0 && p <= 6 ? kPaletteNames[p] : kPaletteNames[4];
}
