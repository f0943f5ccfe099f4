// The column writers on the banked screen: colours of the bins in both
// scales, embossing, bin heights, the bank walk up a column and the cursor
// column with its frequency dots.
#include "analysis/render.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "analysis/fft.h"
#include "core/settings.h"
#include "display/display_fixture.h"
#include "display/layout.h"
#include "display/vesa.h"

namespace {

using display_test::changed_pixels;
using display_test::DisplayPc;

class RenderTest : public testing::Test {
  protected:
    void SetUp() override {
        pc.graphics();
        tables(1024);
    }
    void tables(int16_t n) {
        pc.call([&] {
            if (fft_points) free_fft_tables();
            build_fft_tables(n);
        });
        settings.fft_length = n;
        buffer.fill(0);
    }
    void set_bin(int k, int16_t re, int16_t im) {
        buffer[size_t(BitReversed[k])] = re;
        buffer[size_t(BitReversed[k]) + 1] = im;
    }
    void render(int16_t x = 100, int16_t base = 599) {
        pc.call([&] { render_column(buffer.data(), history.data(), x, base); });
    }
    // The colour of every row of the column from the base row upwards.
    std::vector<int> column(int x, int base, int rows) {
        std::vector<int> c;
        c.reserve(size_t(rows));
        for (int r = 0; r < rows; ++r) c.push_back(pc.pixel(x, base - r));
        return c;
    }

    DisplayPc pc;
    std::array<int16_t, 1024> buffer{};
    std::array<int16_t, 512> history{};
};

struct BinCase {
    int16_t log_mode;
    int16_t re, im;
    int colour;
};

TEST_F(RenderTest, BinColoursInBothScales) {
    const BinCase cases[] = {
        // Linear, factor 4.0.
        {0, 0, 0, 3},
        {0, 30, 40, 200},
        {0, 1, 0, 4},
        {0, 0, -1, 4},
        {0, 100, 0, 255},
        {0, 16384, 0, 255},        // intensity 65536 is limited to 65535, still the top colour
        {0, -32768, -32768, 255},  // P = 2^31
        // Log, base 8, factor 20.0.
        {1, 0, 0, 3},      // Q = 1: log2 is 0
        {1, 22, 0, 3},     // P = 484: Q = 1
        {1, 15, 15, 3},    // P = 450
        {1, 16, 16, 20},   // P = 512: Q = 2
        {1, 256, 0, 160},  // Q = 256
        {1, -32768, -32768, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "log " << c.log_mode << " (" << c.re << ", " << c.im << ")");
        settings.log_mode = c.log_mode;
        buffer.fill(0);
        set_bin(5, c.re, c.im);
        render();
        std::vector<int> expected(512, 3);
        expected[5] = c.colour;
        EXPECT_EQ(column(100, 599, 512), expected);
        EXPECT_EQ(pc.pixel(100, 599 - 512), 0);  // nothing above the strip
    }
}

TEST_F(RenderTest, EmbossingDiffersFromThePreviousColumnOneBinLower) {
    settings.embossed_mode = 1;
    // Fresh history: 128 - v.
    set_bin(3, 25, 0);                                  // v 100: 28
    set_bin(4, 31, 0);                                  // v 124: 4
    set_bin(5, 31, 3);                                  // v 125 (sqrt(970) * 4 = 124.58...): 3
    set_bin(6, 30, 40);                                 // v 200: 3
    for (int k = 10; k <= 12; ++k) set_bin(k, 30, 40);  // a steady tone over three bins
    render(100);
    std::vector<int> expected(512, 128);
    expected[3] = 28;
    expected[4] = 4;
    expected[5] = 3;
    expected[6] = 3;
    expected[10] = expected[11] = expected[12] = 3;
    EXPECT_EQ(column(100, 599, 512), expected);
    // Entry k holds the intensity of bin k - 1.
    EXPECT_EQ(history[0], 0);
    EXPECT_EQ(history[4], 100);
    EXPECT_EQ(history[7], 200);
    EXPECT_EQ(history[11], 200);
    EXPECT_EQ(history[14], 0);

    // The same spectrum again: where the tone's neighbours match, 128.
    render(101);
    auto second = column(101, 599, 512);
    EXPECT_EQ(second[11], 128);
    EXPECT_EQ(second[12], 128);
    EXPECT_EQ(second[10], 3);    // below it there was nothing
    EXPECT_EQ(second[13], 255);  // 200 + 128 - 0, clamped

    // Off: no embossing, the history is kept for later.
    auto kept = history;
    settings.embossed_mode = 0;
    render(102);
    EXPECT_EQ(history, kept);
    EXPECT_EQ(pc.pixel(102, 599 - 11), 200);
}

TEST_F(RenderTest, PixelHeightTwoGivesEachBinTwoRows) {
    tables(512);
    settings.pixel_height = 2;
    settings.linear_scale_factor = 1.0f;
    for (int k = 0; k < 256; ++k) set_bin(k, int16_t(3 + k % 250), 0);
    render(300);
    for (int k = 0; k < 256; ++k) {
        ASSERT_EQ(pc.pixel(300, 599 - 2 * k), 3 + k % 250) << k;
        ASSERT_EQ(pc.pixel(300, 599 - 2 * k - 1), 3 + k % 250) << k;
    }
    EXPECT_EQ(pc.pixel(300, 599 - 512), 0);
}

TEST_F(RenderTest, TheColumnWalksUpThroughTheBanks) {
    settings.linear_scale_factor = 1.0f;
    for (int k = 0; k < 512; ++k) set_bin(k, int16_t(3 + k % 253), 0);
    auto before = pc.snapshot();
    uint32_t calls = pc.video().window_function_calls();
    render(25, 599);  // offset 479225: bank 7, window address 20473
    // Banks 7 down to 1; row 574 is the last in bank 7.
    EXPECT_EQ(pc.video().window_function_calls(), calls + 7);
    EXPECT_EQ(pc.machine().video_window_offset(), 1u * 65536);
    std::set<std::pair<int, int>> expected;
    for (int k = 0; k < 512; ++k) {
        ASSERT_EQ(pc.pixel(25, 599 - k), 3 + k % 253) << "row " << 599 - k;
        expected.insert({25, 599 - k});
    }
    EXPECT_EQ(changed_pixels(before, pc.snapshot()), expected);
    EXPECT_EQ(screen.current_bank, 255);

    // The next pixel maps its bank again, although bank 1 is still mapped.
    calls = pc.video().window_function_calls();
    pc.call([] { put_pixel(30, 100, 1); });
    EXPECT_EQ(pc.video().window_function_calls(), calls + 1);
}

// The column's stores go in runs between window moves; a plain walk that
// stores one row at a time and moves the window down whenever the address
// passes below it gives the same pixels with the same number of moves, at
// every column, base row and strip height of a table.
TEST_F(RenderTest, RunsOfStoresMatchTheRowByRowWalk) {
    settings.linear_scale_factor = 1.0f;
    struct Case {
        int16_t length, x, base;
    };
    const Case cases[] = {{1024, 25, 599}, {1024, 799, 599}, {1024, 0, 599},  {1024, 300, 512},
                          {512, 25, 599},  {512, 40, 594},   {256, 799, 127}, {128, 17, 163},
                          {64, 5, 31},     {1024, 33, 573},  {1024, 1, 574},  {256, 639, 327}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " points at " << c.x << ", " << c.base);
        tables(c.length);
        const int bins = c.length >= 1024 ? 512 : c.length / 2;
        for (int k = 0; k < bins; ++k) set_bin(k, int16_t(3 + (k * 7 + c.x) % 253), 0);
        auto before = pc.snapshot();
        const uint32_t calls = pc.video().window_function_calls();
        render(c.x, c.base);
        // The plain walk: store, step a line down in the window, move the
        // window when the address goes below it.
        uint32_t offset = uint32_t(c.base) * 800 + uint32_t(c.x);
        int32_t address = int32_t(offset & 0xFFFF);
        uint32_t moves = 1;
        std::set<std::pair<int, int>> expected;
        for (int k = 0; k < bins; ++k) {
            ASSERT_EQ(pc.pixel(c.x, c.base - k), 3 + (k * 7 + c.x) % 253) << "bin " << k;
            expected.insert({c.x, c.base - k});
            address -= 800;
            if (address < 0) {
                address += 0x10000;
                ++moves;
            }
        }
        EXPECT_EQ(changed_pixels(before, pc.snapshot()), expected);
        EXPECT_EQ(pc.video().window_function_calls(), calls + moves);
        pc.call([&] {
            uint32_t o = uint32_t(c.base) * 800 + uint32_t(c.x);
            for (int k = 0; k < bins; ++k, o -= 800) put_pixel(uint16_t(c.x), uint16_t(o / 800), 0);
        });
    }
}

// The cursor column's colours are kept from one column to the next; after
// any change of the marker step, its period or the strip height the column
// is still the plain walk's: the sum stepped and wrapped row by row, then
// three black rows, with a window move at every bank boundary.
TEST_F(RenderTest, CursorColumnFollowsEachChangeOfItsMarkers) {
    struct Case {
        int16_t step, period, length, pixel_height, x, base;
    };
    const Case cases[] = {{441, 10240, 1024, 1, 35, 599}, {441, 10240, 1024, 1, 36, 599},
                          {300, 10240, 1024, 1, 37, 599}, {300, 9000, 1024, 1, 38, 599},
                          {300, 9000, 512, 1, 39, 599},   {300, 9000, 256, 2, 40, 599},
                          {300, 9000, 256, 2, 41, 594},   {441, 10240, 128, 8, 42, 599},
                          {441, 10240, 1024, 1, 43, 599}, {5000, 10000, 64, 1, 44, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.step << "/" << c.period << ", " << c.length << " x "
                                        << c.pixel_height << " at " << c.x << ", " << c.base);
        marker_step = c.step;
        marker_period = c.period;
        settings.fft_length = c.length;
        settings.pixel_height = c.pixel_height;
        const int height = (c.length / 2) * c.pixel_height;
        const uint32_t calls = pc.video().window_function_calls();
        pc.call([&] { draw_cursor_column(c.x, c.base); });
        int acc = c.step;
        int32_t address = int32_t((uint32_t(c.base) * 800 + uint32_t(c.x)) & 0xFFFF);
        uint32_t moves = 1;
        for (int row = 0; row < height + 3; ++row) {
            int want = 0;
            if (row < height) {
                acc += c.step;
                want = acc >= c.period ? 1 : 2;
                if (acc >= c.period) acc -= c.period;
            }
            ASSERT_EQ(pc.pixel(c.x, c.base - row), want) << "row " << row;
            address -= 800;
            if (address < 0) {
                address += 0x10000;
                ++moves;
            }
        }
        EXPECT_EQ(pc.video().window_function_calls(), calls + moves);
    }
}

TEST_F(RenderTest, CursorColumnDotsFallOnTheAxisTicks) {
    pc.fill_vram(9);
    pc.call([] { draw_frequency_axis(); });  // 44100 Hz, 1024 points, height 1
    ASSERT_EQ(marker_step, 441);
    ASSERT_EQ(marker_period, 10240);
    put_pixel(5, 5, 9);
    pc.call([] { draw_cursor_column(35, 599); });
    EXPECT_EQ(screen.current_bank, 255);

    std::vector<int> ticks, dots;
    for (int y = 599; y > 599 - 512; --y) {
        if (pc.pixel(19, y) == 1) ticks.push_back(y);
        int c = pc.pixel(35, y);
        ASSERT_TRUE(c == 1 || c == 2) << "row " << y;
        if (c == 1) dots.push_back(y);
    }
    EXPECT_EQ(dots.size(), 22u);
    EXPECT_EQ(std::vector<int>(dots.begin(), dots.begin() + 5),
              (std::vector<int>{577, 554, 531, 508, 484}));
    EXPECT_EQ(dots, ticks);
    EXPECT_EQ(pc.pixel(35, 87), 0);
    EXPECT_EQ(pc.pixel(35, 86), 0);
    EXPECT_EQ(pc.pixel(35, 85), 0);
    EXPECT_EQ(pc.pixel(35, 84), 9);
}

TEST_F(RenderTest, CursorDotWhenTheSumReachesThePeriodExactly) {
    settings.sample_rate = 51200;  // step 512, period 10240: the sum meets it exactly
    pc.call([] {
        draw_frequency_axis();
        draw_cursor_column(35, 599);
    });
    std::vector<int> dots, expected;
    for (int y = 599; y > 599 - 512; --y)
        if (pc.pixel(35, y) == 1) dots.push_back(y);
    for (int n = 1; n <= 25; ++n) expected.push_back(601 - 20 * n);  // the 20n - 1st pixel
    EXPECT_EQ(dots, expected);
}

}  // namespace
