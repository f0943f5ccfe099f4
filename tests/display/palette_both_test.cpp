// The palettes: every ramp against exact integer arithmetic on the
// constants' binary values, the listed entries, the fixed colours, the
// names, and what reaches the DAC.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "display/display_fixture.h"
#include "display/palette.h"
#include "dos/dosrt.h"

namespace {

// Checks the palettes in three ways: every entry against formulas evaluated in integers, chosen
// entries against written-out values, and the DAC contents after a load. make_palette() fills a
// table of 8-bit colours without needing a PC, while load_palette() needs the machine for its heap
// block and the DAC. Rgb makes the triples comparable and printable in failure messages.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

Rgb entry(const PaletteTable& t, int i) {
    return {t.rgb[i][0], t.rgb[i][1], t.rgb[i][2]};
}

PaletteTable made(int16_t p) {
    PaletteTable t{};
    make_palette(&t, p);
    return t;
}

// t(c i + offset) for a double c, exactly: c = m 2^-k with integer m, so the
// value is (m i + offset 2^k) / 2^k, truncated (all values are positive).
int exact(double c, int i, double offset = 0) {
    // A double is a binary fraction, so doubling it until it is whole loses nothing and the loop
    // ends. The result matters where the product is close to an integer: the double nearest 1.2
    // lies slightly below it, so 1.2 * 5 truncates to 5, although a rounded floating-point product
    // would give 6.
    int k = 0;
    double m = c;
    while (m != std::floor(m)) {
        m *= 2;
        ++k;
    }
    const __int128 scale = __int128(1) << k;
    // Offsets are multiples of one half; doubling makes them whole before the conversion, and the
    // division by 2 takes it back.
    const __int128 num = __int128(int64_t(m)) * i + __int128(int64_t(offset * 2)) * scale / 2;
    return int(num / scale);
}

// Four ranges of 64 entries run from blue through cyan, green and yellow to red, with one channel
// moving in each. Entry 64 has blue 510 - 256 = 254 and entry 192 has green 1020 - 768 = 252.
Rgb hsv(int i) {
    if (i < 64) return {0, 4 * i, 255};
    if (i < 128) return {0, 255, 510 - 4 * i};
    if (i < 192) return {4 * i - 510, 255, 0};
    return {255, 1020 - 4 * i, 0};
}

Rgb expected_entry(int p, int i) {
    switch (p) {
        case 0:
            return hsv(i);
        case 1:
            return i < 16 ? Rgb{0, 0, 0} : hsv(i);
        case 2:
            return {i, 255 - i, 255};
        case 3:
            // Red, green and blue rise one after the other. Entry 95 gives 2.66667 * 95 + 0.5 =
            // 253.8, so 253, and entry 96 starts green at 256.0 - 254 = 2.
            if (i < 96) return {exact(2.66667, i, 0.5), 0, 0};
            if (i < 192) return {255, exact(2.66667, i, -254), 0};
            return {255, 255, 4 * i - 766};
        case 5:
            if (i < 96) return {exact(0.88889, i), exact(0.88889, i), exact(1.2, i)};
            if (i < 192) return {exact(0.88889, i), exact(1.2, i, -29), exact(0.88889, i, 29)};
            return {exact(1.2, i, -60), exact(0.88889, i, 29), exact(0.88889, i, 29)};
        case 6:
            // Red is held at 255 from entry 208 on, because 1.23 * 209 = 257.07 would no longer
            // fit in a byte.
            return {i < 208 ? exact(1.23, i) : 255, exact(0.78, i), exact(0.5, i)};
        default:
            return {i, i, i};
    }
}

// Palette 4 and the unknown numbers 9 and -1 all expect the plain grey ramp.
const int16_t kPalettes[] = {0, 1, 2, 3, 4, 5, 6, 9, -1};

TEST(Palette, EveryEntryOfEveryPalette) {
    for (int16_t p : kPalettes) {
        SCOPED_TRACE("palette " + std::to_string(p));
        const PaletteTable t = made(p);
        EXPECT_EQ(entry(t, 0), (Rgb{0, 0, 0}));
        EXPECT_EQ(entry(t, 1), (Rgb{255, 255, 255}));
        EXPECT_EQ(entry(t, 2), (Rgb{64, 64, 64}));
        // Entries 0 to 2 are the same in every palette and override the ramp, so the formulas
        // apply from 3 on.
        for (int i = 3; i < 256; ++i) ASSERT_EQ(entry(t, i), expected_entry(p, i)) << "entry " << i;
    }
}

TEST(Palette, ListedEntries) {
    struct Listed {
        int16_t palette;
        int index;
        Rgb rgb;
    };
    // Many of these sit on either side of a range boundary, where a wrong limit or rounding shows
    // first, and they do not depend on the formulas in expected_entry().
    const Listed listed[] = {
        {0, 3, {0, 12, 255}},      {0, 63, {0, 252, 255}},    {0, 64, {0, 255, 254}},
        {0, 127, {0, 255, 2}},     {0, 128, {2, 255, 0}},     {0, 191, {254, 255, 0}},
        {0, 192, {255, 252, 0}},   {0, 255, {255, 0, 0}},     {1, 15, {0, 0, 0}},
        {1, 16, {0, 64, 255}},     {2, 3, {3, 252, 255}},     {2, 255, {255, 0, 255}},
        {3, 3, {8, 0, 0}},         {3, 95, {253, 0, 0}},      {3, 96, {255, 2, 0}},
        {3, 191, {255, 255, 0}},   {3, 192, {255, 255, 2}},   {3, 255, {255, 255, 254}},
        {5, 5, {4, 4, 5}},         {5, 10, {8, 8, 11}},       {5, 96, {85, 86, 114}},
        {5, 191, {169, 200, 198}}, {5, 192, {170, 199, 199}}, {5, 255, {245, 255, 255}},
        {6, 100, {122, 78, 50}},   {6, 200, {245, 156, 100}}, {6, 207, {254, 161, 103}},
        {6, 208, {255, 162, 104}}, {9, 100, {100, 100, 100}},
    };
    for (const Listed& l : listed)
        EXPECT_EQ(entry(made(l.palette), l.index), l.rgb)
            << "palette " << l.palette << " entry " << l.index;
}

TEST(Palette, Names) {
    const char* const names[] = {"HSV", "Threshold", "Cool", "Hot", "White", "Bone", "Copper"};
    for (int p = 0; p < 7; ++p) EXPECT_STREQ(palette_name(int16_t(p)), names[p]);
    EXPECT_STREQ(palette_name(9), "White");
    EXPECT_STREQ(palette_name(-1), "White");
}

TEST(Palette, LoadPutsTheSixBitTableIntoTheDac) {
    display_test::DisplayPc pc;
    // The temporary table goes back to the heap: the same block comes back.
    void* probe = dosrt::malloc(sizeof(PaletteTable));
    dosrt::free(probe);
    for (int16_t p : kPalettes) {
        SCOPED_TRACE("palette " + std::to_string(p));
        load_palette(p);
        const PaletteTable t = made(p);
        const uint8_t* dac = pc.video().dac();
        // The DAC holds six bits per channel, so each value loses its lowest two: 255 becomes 63
        // and 64 becomes 16.
        for (int i = 0; i < 256; ++i)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(dac[3 * i + c], t.rgb[i][c] >> 2) << "entry " << i;
        EXPECT_EQ((Rgb{dac[3], dac[4], dac[5]}), (Rgb{63, 63, 63}));
        EXPECT_EQ((Rgb{dac[6], dac[7], dac[8]}), (Rgb{16, 16, 16}));
    }
    load_palette(0);
    const uint8_t* dac = pc.video().dac();
    EXPECT_EQ((Rgb{dac[9], dac[10], dac[11]}), (Rgb{0, 3, 63}));
    void* again = dosrt::malloc(sizeof(PaletteTable));
    // Getting the same address again shows that the loads gave their block back; a table still
    // allocated would have pushed this request elsewhere.
    EXPECT_EQ(again, probe);
    dosrt::free(again);
}

}  // namespace
