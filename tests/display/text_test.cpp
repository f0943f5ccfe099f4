// Text and boxes on the banked screen, checked pixel by pixel against the
// BIOS's glyph table and against the rectangles they should cover.
#include "display/text.h"

#include <gtest/gtest.h>

#include "display/display_fixture.h"
#include "display/vesa.h"

namespace {

using display_test::changed_pixels;
using display_test::DisplayPc;
using display_test::text_pixels;
using Pixels = std::set<std::pair<int, int>>;

class TextTest : public testing::Test {
  protected:
    void SetUp() override { pc.graphics(); }
    // Draws on a screen of colour 7 and returns the pixels that changed;
    // each of them must now hold `colour`.
    Pixels draw(uint16_t x, uint16_t y, uint16_t colour, const std::string& text) {
        auto before = pc.snapshot();
        pc.call([&] { draw_text(x, y, colour, text.c_str()); });
        auto after = pc.snapshot();
        Pixels changed = changed_pixels(before, after);
        for (auto [px, py] : changed) EXPECT_EQ(pc.pixel(px, py), uint8_t(colour));
        return changed;
    }
    DisplayPc pc;
};

TEST_F(TextTest, PaintsTheGlyphBitsOnlyAndLeavesTheRestUnderneath) {
    struct Case {
        uint16_t x, y;
        const char* text;
        int16_t last_bank;
    };
    const Case cases[] = {
        {20, 20, "Hamming window function", 0},
        {0, 584, "L+R", 7},
        {732, 70, "Wrap", 1},  // row 81 of the first cell crosses into bank 1 at x 736
        {760, 75, "ab", 1},    // rows 81 and below of each cell lie in bank 1
        {290, 35, "~!@#$%^&*()_+{}|:<>?", 0},
        {0, 0, "", 255},  // nothing drawn, nothing mapped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        pc.fill_vram(7);
        screen.current_bank = 255;
        Pixels changed = draw(c.x, c.y, 0x101, c.text);
        EXPECT_EQ(changed, text_pixels(pc.font(), c.x, c.y, c.text));
        EXPECT_EQ(screen.current_bank, c.last_bank);
        if (c.last_bank != 255) {
            EXPECT_EQ(pc.machine().video_window_offset(), uint32_t(c.last_bank) * 65536);
        }
    }
}

TEST_F(TextTest, TheRowAcrossTheBankBoundaryIsSplitAtX736) {
    pc.fill_vram(0);
    // Every pixel of the glyph's row 11 (screen row 81) in bank 0 and bank 1.
    draw(732, 70, 1, "W");
    const uint8_t bits = pc.font()[16 * 'W' + 11];
    ASSERT_NE(bits & 0xF0, 0);  // the row has pixels on both sides
    ASSERT_NE(bits & 0x0F, 0);
    for (int bit = 0; bit < 8; ++bit) {
        uint32_t offset = 81 * 800 + 732 + bit;  // 65532 .. 65539
        EXPECT_EQ(pc.vram()[offset], (bits & (0x80 >> bit)) ? 1 : 0) << "x " << 732 + bit;
    }
}

TEST_F(TextTest, SecondStringWithoutClearingLeavesTheUnion) {
    pc.fill_vram(0);
    Pixels first = draw(0, 584, 1, "L+R");
    draw(0, 584, 1, "L-R");
    Pixels expected = text_pixels(pc.font(), 0, 584, "L+R");
    Pixels second = text_pixels(pc.font(), 0, 584, "L-R");
    expected.insert(second.begin(), second.end());
    Pixels lit;
    for (int y = 0; y < 600; ++y)
        for (int x = 0; x < 800; ++x)
            if (pc.pixel(x, y)) lit.insert({x, y});
    EXPECT_EQ(lit, expected);
    for (auto [x, y] : lit) {
        EXPECT_LE(x, 23);
        EXPECT_GE(y, 584);
    }
}

struct RectCase {
    uint16_t x1, y1, x2, y2;  // as given
    int left, top, right, bottom;
};

TEST_F(TextTest, FillRectCoversExactlyItsBoxInAnyCornerOrder) {
    const RectCase cases[] = {
        {23, 338, 0, 323, 0, 323, 23, 338},  // bank 3 to bank 4 (row 327 at x 544)
        {0, 323, 23, 338, 0, 323, 23, 338},
        {400, 300, 400, 300, 400, 300, 400, 300},  // one pixel
        {799, 79, 700, 83, 700, 79, 799, 83},      // row 81 crosses at x 736
        {0, 0, 799, 79, 0, 0, 799, 79},            // the top band, across bank 0 into bank 1
        {0, 74, 24, 599, 0, 74, 24, 599},          // the axis strip, through all banks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "(" << c.x1 << ", " << c.y1 << ")-(" << c.x2 << ", " << c.y2 << ")");
        pc.fill_vram(7);
        put_pixel(5, 5, 7);  // leave a bank in the cache
        auto before = pc.snapshot();
        pc.call([&] { fill_rect(c.x1, c.y1, c.x2, c.y2, 0x209); });
        Pixels expected;
        for (int y = c.top; y <= c.bottom; ++y)
            for (int x = c.left; x <= c.right; ++x) expected.insert({x, y});
        EXPECT_EQ(changed_pixels(before, pc.snapshot()), expected);
        for (auto [x, y] : expected) ASSERT_EQ(pc.pixel(x, y), 9);
        EXPECT_EQ(screen.current_bank, 255);
    }
}

}  // namespace
