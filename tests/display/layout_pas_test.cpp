// What freqtide-pas adds to the screen: the mixer line and level fields,
// its help screen, and the two stereo strips with their labels and axes.
#include <gtest/gtest.h>

#include <array>

#include "analysis/fft.h"
#include "analysis/render.h"
#include "capture/pas/mixer.h"
#include "core/settings.h"
#include "display/display_fixture.h"
#include "display/layout.h"
#include "display/vesa.h"

namespace {

using display_test::changed_pixels;
using display_test::DisplayPc;
using display_test::text_pixels;
using Pixels = std::set<std::pair<int, int>>;

// Checks the two-strip screen by comparing sets of pixels: text_pixels() works out from the BIOS
// glyph table what a string must light, while lit() and changed_pixels() read back what the
// drawing code did. SetUp() enters the graphics mode first and then fills video memory with 7, so
// a pixel that the code fails to clear counts as lit and breaks the comparison. The tests write
// the settings and mixer levels straight into the program's globals and then draw through
// pc.call(), which catches a program exit.
class PasLayoutTest : public testing::Test {
  protected:
    void SetUp() override {
        pc.graphics();
        pc.fill_vram(7);
    }
    Pixels texts(const std::vector<std::tuple<int, int, std::string>>& list) {
        Pixels all;
        for (const auto& [x, y, t] : list) {
            Pixels p = text_pixels(pc.font(), x, y, t);
            all.insert(p.begin(), p.end());
        }
        return all;
    }
    DisplayPc pc;
};

TEST_F(PasLayoutTest, HelpScreenNamesTheStereoAndLevelKeys) {
    pc.call([] { draw_help_screen(); });
    // Five lines of 16 rows fill rows 0 to 79, so this compares the whole band: a 7 left between
    // the columns would show up as an extra pixel.
    EXPECT_EQ(pc.lit(0, 0, 799, 79), texts({
                                         {0, 0, " 'F' Change the FFT length"},
                                         {0, 16, " 'R' Change the sampling rate"},
                                         {0, 32, " 'A' Change the accel factor"},
                                         {0, 48, " 'W' Switch windowing function"},
                                         {0, 64, " 'P' Switch palettes"},
                                         {266, 0, "0,6,1,2 0/6/12 dB/octave gain"},
                                         {266, 16, "<Arrow> Adjust amplitude scales"},
                                         {266, 32, "<SPACE> Freeze display"},
                                         {266, 48, "    'L' Toggle log/linear amp"},
                                         {266, 64, "    'E' Toggle embossed mode"},
                                         {533, 0, "    'G' Save screen as GIF file"},
                                         {533, 16, "    'S' Save state to INI file"},
                                         {533, 32, "    'D' Toggle stereo modes"},
                                         {533, 48, "'Q','X' Exit from the program"},
                                         {533, 64, "<> [] {} Set mic,ext,cd level"},
                                     }));
}

TEST_F(PasLayoutTest, PanelAndFieldsShowTheMixerLevels) {
    mic_level = 35;
    ext_level = 0;
    cd_level = 100;
    pc.call([] { draw_info_panel(); });
    // The levels are padded to three characters, which fixes where the digits fall. At 8 pixels a
    // character they start at characters 4, 13 and 21, so at x 612, 684 and 748, the left edges of
    // the boxes that draw_level_fields() redraws below.
    Pixels line = texts({{580, 5, "Mic: 35  Ext:  0  CD:100"}});
    for (auto p : line) ASSERT_EQ(pc.pixel(p.first, p.second), 1);
    // A glyph has 16 rows, 5 to 20 here, but the box stops at row 19, so the equality also needs
    // these strings to have no pixel in row 20.
    EXPECT_EQ(pc.lit(580, 5, 799, 19), line);

    mic_level = 40;
    ext_level = 5;
    pc.fill_vram(7);
    auto before = pc.snapshot();
    pc.call([] { draw_level_fields(); });
    Pixels boxes;
    for (auto [x1, x2] : {std::pair{612, 635}, {684, 707}, {748, 771}})
        for (int y = 5; y <= 20; ++y)
            for (int x = x1; x <= x2; ++x) boxes.insert({x, y});
    // Cleared pixels become 0 and text pixels 1, both different from the fill of 7, so the changed
    // set must be exactly three boxes of 24 by 16. The captions between them stay untouched.
    EXPECT_EQ(changed_pixels(before, pc.snapshot()), boxes);
    Pixels shown;
    for (auto [x1, x2] : {std::pair{612, 635}, {684, 707}, {748, 771}}) {
        Pixels in_box = pc.lit(x1, 5, x2, 20);
        shown.insert(in_box.begin(), in_box.end());
    }
    EXPECT_EQ(shown, texts({{612, 5, " 40"}, {684, 5, "  5"}, {748, 5, "100"}}));
}

TEST_F(PasLayoutTest, StereoStripsAndTheirAxes) {
    const int16_t differences[] = {0, 1};
    for (int16_t difference : differences) {
        SCOPED_TRACE(difference);
        pc.fill_vram(7);
        settings.stereo = 1;
        settings.stereo_difference = difference;
        settings.fft_length = 256;
        settings.pixel_height = 2;
        pc.call([] { draw_frequency_axis(); });
        // Drawing the axis can replace the stored height, and the numbers below are worked out for
        // 2. At that height the 128 bins of a 256-point FFT take 256 rows.
        ASSERT_EQ(settings.pixel_height, 2);
        EXPECT_EQ(strip_height(), 256);
        EXPECT_EQ(strip_base(0), 599);
        const int upper = strip_base(1);
        EXPECT_EQ(upper, 338);
        EXPECT_EQ(marker_period, 2 * 256 * 2 * 10);

        std::vector<std::tuple<int, int, std::string>> expected = {
            {0, 584, difference ? "L+R" : "L"}, {0, 323, difference ? "L-R" : "R"}};
        Pixels ticks;
        for (int n = 1; n <= 22; ++n) {
            // Rows above the base, rounded down: 1 kHz gives 512000 / 44100 = 11, so its labels
            // start at rows 582 and 322 and its ticks lie on rows 589 and 328. The label at 582
            // overlaps the strip label at 584, and the expected set is the union of both, so
            // neither may be cleared after the other is drawn.
            int offset = 2 * 256 * n * 1000 / 44100;
            char text[16];
            std::snprintf(text, sizeof text, "%2d", n);
            expected.push_back({0, 593 - offset, text});
            expected.push_back({0, upper - 5 - offset, text});
            for (int x = 19; x <= 23; ++x) {
                ticks.insert({x, 600 - offset});
                ticks.insert({x, upper + 1 - offset});
            }
        }
        Pixels all = texts(expected);
        all.insert(ticks.begin(), ticks.end());
        EXPECT_EQ(pc.lit(0, 74, 24, 599), all);

        // The strip labels alone: cleared and drawn again, the opposite way.
        settings.stereo_difference = int16_t(!difference);
        // The box has to be cleared first: going from L+R to L would otherwise leave the last two
        // characters, and the part of the 1 kHz label inside the box, on the screen.
        pc.call([] { draw_strip_labels(); });
        Pixels labels =
            texts({{0, 584, !difference ? "L+R" : "L"}, {0, 323, !difference ? "L-R" : "R"}});
        Pixels lower_box = pc.lit(0, 584, 23, 599), upper_box = pc.lit(0, 323, 23, 338);
        lower_box.insert(upper_box.begin(), upper_box.end());
        EXPECT_EQ(lower_box, labels);
    }
}

TEST_F(PasLayoutTest, StereoColumnsStayInTheirStrips) {
    settings.stereo = 1;
    settings.fft_length = 256;
    settings.pixel_height = 2;
    pc.call([] {
        // The tables must exist before BitReversed is read below to place the 128 bin values, and
        // drawing the axis sets the marker values for the cursor's dots.
        build_fft_tables(256);
        draw_frequency_axis();
    });
    std::array<int16_t, 1024> buffer{};
    std::array<int16_t, 512> history{};
    for (int k = 0; k < 128; ++k) buffer[size_t(BitReversed[k])] = 1000;  // colour 255
    auto before = pc.snapshot();
    pc.call([&] {
        render_column(buffer.data(), history.data(), 400, strip_base(0));
        render_column(buffer.data(), history.data(), 400, strip_base(1));
        draw_cursor_column(410, strip_base(0));
        draw_cursor_column(410, strip_base(1));
    });
    for (int y = 0; y < 600; ++y) {
        // With 256 rows each, the strips run up from 599 to 344 and from 338 to 83. The cursor
        // also blackens the three rows above each strip, which a data column leaves at 7.
        bool lower = y >= 344 && y <= 599, upper = y >= 83 && y <= 338;
        ASSERT_EQ(pc.pixel(400, y), lower || upper ? 255 : 7) << y;
        bool cursor_top = (y >= 341 && y <= 343) || (y >= 80 && y <= 82);
        int c = pc.pixel(410, y);
        if (lower || upper)
            ASSERT_TRUE(c == 1 || c == 2) << y;
        else
            ASSERT_EQ(c, cursor_top ? 0 : 7) << y;
    }
    // The period carries the factor 2: a dot every 2 kHz of each strip.
    int dots = 0;
    for (int y = 344; y <= 599; ++y) dots += pc.pixel(410, y) == 1;
    // With a period of 10240 and a step of 441, 256 rows give 256 * 441 / 10240 = 11.03, hence 11
    // whole dots.
    EXPECT_EQ(dots, 11);
    for (auto [x, y] : changed_pixels(before, pc.snapshot())) ASSERT_TRUE(x == 400 || x == 410);
}

}  // namespace
