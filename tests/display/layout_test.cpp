// The information panel, the help screen, the frequency axis and the single
// fields of freqtide-sb, checked against the pixels their texts must give.
#include "display/layout.h"

#include <gtest/gtest.h>

#include "core/capture_ring.h"
#include "core/settings.h"
#include "display/display_fixture.h"
#include "display/text.h"
#include "display/vesa.h"

namespace {

using display_test::changed_pixels;
using display_test::DisplayPc;
using display_test::text_pixels;
using Pixels = std::set<std::pair<int, int>>;

// Checks the top band, its single fields and the frequency axis of the single-strip screen.
// Strings at fixed positions are turned into pixel sets through the BIOS glyph table and compared
// with what lit() and changed_pixels() read from video memory. The fill of 7 tells the three
// outcomes apart: 7 is untouched, 0 is cleared and 1 is text. The cases of a table share one PC
// and the program's globals, so a test has to set the state that its case depends on before it
// draws.
struct Text {
    int x, y;
    std::string text;
};

class LayoutTest : public testing::Test {
  protected:
    void SetUp() override {
        pc.graphics();
        pc.fill_vram(7);
    }
    Pixels pixels_of(const std::vector<Text>& texts) {
        Pixels all;
        for (const auto& t : texts) {
            Pixels p = text_pixels(pc.font(), t.x, t.y, t.text);
            all.insert(p.begin(), p.end());
        }
        return all;
    }
    // The top band after drawing: every pixel cleared except the texts.
    void expect_band(const std::vector<Text>& texts) {
        // Text is drawn in colour 1, so a value above 1 is a pixel that was not cleared. The
        // assertion reports the first such pixel and leaves the function, which avoids thousands
        // of failures.
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 800; ++x) ASSERT_LE(pc.pixel(x, y), 1) << x << ", " << y;
        EXPECT_EQ(pc.lit(0, 0, 799, 79), pixels_of(texts));
        // Row 80 is the first below the band and must keep the fill, so a clear that runs one row
        // too far is caught.
        EXPECT_EQ(pc.pixel(0, 80), 7);
    }
    DisplayPc pc;
};

TEST_F(LayoutTest, HelpScreenHasFourLinesInItsThirdColumn) {
    pc.call([] { draw_help_screen(); });
    // The third column has no fifth line, so rows 64 to 79 from x 533 on must come out cleared
    // rather than untouched.
    expect_band({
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
        {533, 32, "'H','?' Toggle this help screen"},
        {533, 48, "'Q','X' Exit from the program"},
    });
}

// One state of the panel. change() runs after the defaults are restored and just before the panel
// is drawn, and the texts are matched with the default ones by position alone.
struct PanelCase {
    const char* name;
    void (*change)();
    std::vector<Text> differs;  // texts that replace the default ones at the same place
};

TEST_F(LayoutTest, InfoPanelShowsTheSettings) {
    // The resolution is the sampling rate divided by the FFT length, shown to six significant
    // digits: 44100 / 1024 = 43.0664 here, and 8000 / 64 = 125 in the second case.
    const std::vector<Text> defaults = {
        {290, 20, "Sampling rate: 44100 Hz"},
        {290, 35, "FFT Length: 1024 points"},
        {260, 50, "Frequency resolution: 43.0664 Hz"},
        {20, 20, "Hamming window function"},
        {580, 20, "Gain of 0 dB per octave"},
        {20, 35, "HSV palette"},
        {20, 50, "Accel: 1"},
        {580, 50, "Amplitude mode"},
        {580, 35, "Linear amplitude scale"},
    };
    const PanelCase cases[] = {
        {"defaults", [] {}, {}},
        {"other settings",
         [] {
             settings.sample_rate = 8000;
             settings.fft_length = 64;
             settings.accel_factor = 12;
             settings.octave_gain = 12;
             settings.log_mode = 1;
             settings.embossed_mode = 1;
             settings.window_function = 6;
             settings.palette = 6;
         },
         {{290, 20, "Sampling rate: 8000 Hz"},
          {290, 35, "FFT Length: 64 points"},
          {260, 50, "Frequency resolution: 125 Hz"},
          {20, 20, "Rectangular window function"},
          {580, 20, "Gain of 12 dB per octave"},
          {20, 35, "Copper palette"},
          {20, 50, "Accel:12"},
          {580, 50, "Embossed mode"},
          {580, 35, "Log amplitude scale"}}},
        {"6 dB", [] { settings.octave_gain = 6; }, {{580, 20, "Gain of 6 dB per octave"}}},
        {"rate after 100 frames",
         [] {
             // The achieved rate is frames per completed block, 100 / 40 = 2.5. Its position
             // matches no default text, so it is expected in addition to them.
             frame_count = 100;
             ring.completed_blocks = 40;
         },
         {{20, 50, "Accel: 1"}, {100, 50, "( 2.5)"}}},
        {"no rate before 100 frames",
         [] {
             // One frame fewer with the same block count: the limit is 100 frames, and below it
             // the number is left out although 99 / 40 could be worked out.
             frame_count = 99;
             ring.completed_blocks = 40;
         },
         {}},
        {"no rate without a completed block", [] { frame_count = 250; }, {}},
        // Values no window or palette builder knows are built as Hamming and
        // White; the panel names what is shown.
        {"unknown window and palette",
         [] {
             settings.window_function = 9;
             settings.palette = -1;
         },
         {{20, 20, "Hamming window function"}, {20, 35, "White palette"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters are not part of the settings, so they are put back separately; otherwise
        // the rate of an earlier case would still be shown in the next one.
        settings = default_settings();
        frame_count = 0;
        ring.completed_blocks = 0;
        pc.fill_vram(7);
        c.change();
        pc.call([] { draw_info_panel(); });
        std::vector<Text> expected;
        for (const auto& d : defaults) {
            bool replaced = false;
            // A default text drops out when the case has a text at the same x and y, whatever the
            // wording. What the case adds elsewhere stays as an extra.
            for (const auto& r : c.differs) replaced |= r.x == d.x && r.y == d.y;
            if (!replaced) expected.push_back(d);
        }
        expected.insert(expected.end(), c.differs.begin(), c.differs.end());
        expect_band(expected);
    }
}

// One field with the box it owns, corners inclusive. The box can be wider than the text drawn in
// it, so that a longer earlier text is erased as well.
struct FieldCase {
    const char* name;
    void (*draw)();
    int x1, y1, x2, y2;
    std::string text;  // drawn at (x1, y1); empty: the box is only cleared
};

TEST_F(LayoutTest, FieldsClearTheirBoxAndDrawTheirText) {
    // The window box is 216 pixels wide, 27 characters, which just holds "Rectangular window
    // function". Boxes are 16 rows high but the lines are 15 apart, so row 35 belongs to both the
    // window and the palette box; the fresh fill for each case keeps them from disturbing each
    // other.
    const FieldCase cases[] = {
        {"window", [] { draw_window_field(); }, 20, 20, 235, 35, "Hamming window function"},
        {"palette", [] { draw_palette_field(); }, 20, 35, 164, 50, "HSV palette"},
        {"accel", [] { draw_accel_field(); }, 20, 50, 147, 65, "Accel: 1"},
        {"rate", [] { draw_achieved_rate_field(); }, 100, 50, 155, 65, "( 4.0)"},
        {"rate cleared", [] { clear_achieved_rate_field(); }, 100, 50, 155, 65, ""},
        {"gain", [] { draw_gain_field(); }, 580, 20, 771, 35, "Gain of 0 dB per octave"},
        {"scale", [] { draw_scale_field(); }, 580, 35, 779, 50, "Linear amplitude scale"},
        {"mode", [] { draw_mode_field(); }, 580, 50, 699, 65, "Amplitude mode"},
        {"prompt line", [] { clear_prompt_line(); }, 260, 65, 799, 80, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pc.fill_vram(7);
        // Enough frames for a rate to be shown: 200 / 50 gives the "( 4.0)" of the rate case.
        frame_count = 200;
        ring.completed_blocks = 50;
        auto before = pc.snapshot();
        pc.call(c.draw);
        Pixels box;
        for (int y = c.y1; y <= c.y2; ++y)
            for (int x = c.x1; x <= c.x2; ++x) box.insert({x, y});
        // Every pixel of the box must leave the value 7 and none outside it may, which checks the
        // size of the clear apart from the text.
        EXPECT_EQ(changed_pixels(before, pc.snapshot()), box);
        EXPECT_EQ(pc.lit(c.x1, c.y1, c.x2, c.y2), text_pixels(pc.font(), c.x1, c.y1, c.text));
    }
}

TEST_F(LayoutTest, RateFieldWithoutACompletedBlockIsOnlyCleared) {
    // The frame count already reaches the limit, so it is the zero block count, which would be the
    // divisor, that must suppress the number. The box still has to go from 7 to 0.
    frame_count = 100;
    ring.completed_blocks = 0;
    pc.call([] { draw_achieved_rate_field(); });
    EXPECT_EQ(pc.lit(100, 50, 155, 65), Pixels{});
}

TEST_F(LayoutTest, SingleStripBuildDrawsNoStripLabelsOrLevels) {
    auto before = pc.snapshot();
    pc.call([] {
        draw_strip_labels();
        draw_level_fields();
    });
    // In this build both calls must leave the screen as it was, even the places where the
    // two-strip build draws.
    EXPECT_EQ(pc.snapshot(), before);
}

// The largest height is 1024 / fft_length, which makes the strip 512 rows high. A stored height
// from 1 up to that is kept; zero, a negative value or a larger one becomes the largest. For 512
// points the limit is 2, so 3 turns into 2 while 1 stays.
struct HeightCase {
    int16_t fft_length, stored, settled;
};

TEST_F(LayoutTest, AxisSettlesThePixelHeight) {
    const HeightCase cases[] = {
        {1024, 0, 1},
        {1024, 1, 1},
        {512, 3, 2},
        {512, 1, 1},
        {512, 0, 2},
        {64, 16, 16},
        {64, 17, 16},
        {256, 4, 4},
        {128, 9, 8},
        // Only a hand-edited state file holds these; they are taken like 0.
        {1024, -3, 1},
        {256, -32768, 4},
        {1024, 64, 1},
        {1024, 32767, 1},
        {64, 1024, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fft_length << " points, height " << c.stored);
        settings.fft_length = c.fft_length;
        settings.pixel_height = c.stored;
        pc.call([] { draw_frequency_axis(); });
        EXPECT_EQ(settings.pixel_height, c.settled);
        EXPECT_EQ(strip_height(), c.fft_length / 2 * c.settled);
        // Period divided by step is the number of rows per kilohertz: 10240 / 441 = 23.2 for 1024
        // points at height 1, the same spacing as the axis labels.
        EXPECT_EQ(marker_period, c.fft_length * c.settled * 10);
        EXPECT_EQ(marker_step, 441);
    }
}

TEST_F(LayoutTest, AxisLabelsEveryKilohertz) {
    struct Case {
        int32_t rate;
        int16_t fft_length, pixel_height;
        int labels;
    };
    // Labels go up to half the sampling rate in whole kilohertz: 11025 / 2 = 5512 Hz gives 5, and
    // 5000 / 2 = 2500 Hz gives 2.
    const Case cases[] = {
        {44100, 1024, 0, 22}, {5000, 1024, 1, 2}, {88200, 64, 16, 44}, {11025, 256, 4, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        pc.fill_vram(7);
        settings.sample_rate = c.rate;
        settings.fft_length = c.fft_length;
        settings.pixel_height = c.pixel_height;
        auto before = pc.snapshot();
        pc.call([] { draw_frequency_axis(); });
        EXPECT_EQ(marker_step, c.rate / 100);
        Pixels expected;
        std::vector<int> label_rows;
        for (int n = 1; n <= c.labels; ++n) {
            // The height is read back after drawing, because the first case stores 0 and the axis
            // replaces it with 1. There 1 kHz gives 1024000 / 44100 = 23, so the label starts at
            // row 570 and the tick lies on row 577.
            int offset = settings.pixel_height * c.fft_length * n * 1000 / c.rate;
            char text[16];
            std::snprintf(text, sizeof text, "%2d", n);
            // At 88200 Hz the labels are 11 or 12 rows apart but 16 rows high, so neighbouring
            // cells overlap and the expected pixels are their union.
            Pixels t = text_pixels(pc.font(), 0, 593 - offset, text);
            expected.insert(t.begin(), t.end());
            for (int x = 19; x <= 23; ++x) expected.insert({x, 600 - offset});
            label_rows.push_back(593 - offset);
        }
        EXPECT_EQ(pc.lit(0, 74, 24, 599), expected);
        // Only the axis strip changed.
        for (auto [x, y] : changed_pixels(before, pc.snapshot())) {
            ASSERT_LE(x, 24);
            ASSERT_GE(y, 74);
        }
        // These rows are written out as plain numbers, so an error shared by the formula above and
        // the drawing code would still show.
        if (c.rate == 44100) {
            EXPECT_EQ(settings.pixel_height, 1);
            EXPECT_EQ(label_rows.front(), 570);
            EXPECT_EQ(pc.pixel(19, 577), 1);
        }
    }
}

}  // namespace
