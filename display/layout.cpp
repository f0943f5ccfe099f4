/*
 * Draws the text and frequency axis around the spectrum strips from the global settings, and works
 * out where the strips lie. The full panel and the single fields share the same text helpers; the
 * panel clears the whole top band once, while a field clears just its own box. draw_frequency_axis
 * does more than draw: it may replace settings.pixel_height, and it sets marker_step and
 * marker_period. Strip positions follow from pixel_height, so code that uses them after a settings
 * change must run the axis first.
 */
#include "display/layout.h"

#include <cstdio>

#include "core/ring.h"
#include "core/settings.h"
#include "display/palette.h"
#include "display/text.h"
#include "display/vesa.h"
#include "dos/dosrt.h"
#include "dos/program_data.h"

PROGRAM_STATE int16_t marker_step = 0;
PROGRAM_STATE int16_t marker_period = 0;

namespace {

constexpr uint16_t kText = 1;
constexpr uint16_t kClear = 0;

struct Box {
    uint16_t x1, y1, x2, y2;
};

// The boxes of the single fields, corners inclusive; the text starts at the
// top-left corner.
constexpr Box kWindowBox{20, 20, 235, 35};
constexpr Box kPaletteBox{20, 35, 164, 50};
// The box runs past its own eight characters (20 to 83) up to 147, so redrawing the accel factor
// also wipes a six-character rate shown at 100 to 147.
constexpr Box kAccelBox{20, 50, 147, 65};
constexpr Box kRateBox{100, 50, 155, 65};
constexpr Box kGainBox{580, 20, 771, 35};
constexpr Box kScaleBox{580, 35, 779, 50};
constexpr Box kModeBox{580, 50, 699, 65};
// The input levels, which freqtide-pas shows.
constexpr Box kMicBox{612, 5, 635, 20};
constexpr Box kExtBox{684, 5, 707, 20};
constexpr Box kCdBox{748, 5, 771, 20};
constexpr Box kPromptBox{260, 65, 799, 80};

void clear(const Box& b) {
    fill_rect(b.x1, b.y1, b.x2, b.y2, kClear);
}

// Clearing first matters when the new text is shorter, as when "Log amplitude scale" replaces
// "Linear amplitude scale".
void draw_field(const Box& b, const char* text) {
    clear(b);
    draw_text(b.x1, b.y1, kText, text);
}

void clear_top_band() {
    fill_rect(0, 0, 799, 79, kClear);
}

const char* gain_text() {
    switch (settings.octave_gain) {
        case 12:
            return "Gain of 12 dB per octave";
        case 6:
            return "Gain of 6 dB per octave";
        default:
            return "Gain of 0 dB per octave";
    }
}

const char* scale_text() {
    return settings.log_mode ? "Log amplitude scale" : "Linear amplitude scale";
}
const char* mode_text() {
    return settings.embossed_mode ? "Embossed mode" : "Amplitude mode";
}

void format_window(char* text, size_t size) {
    std::snprintf(text, size, "%s window function", window_name(settings.window_function));
}
void format_palette(char* text, size_t size) {
    std::snprintf(text, size, "%s palette", palette_name(settings.palette));
}
void format_accel(char* text, size_t size) {
    std::snprintf(text, size, "Accel:%2d", int(settings.accel_factor));
}
// False when no block has completed yet: the figure is then left out.
bool format_rate(char* text, size_t size) {
    double rate;
    if (!achieved_rate(&rate)) return false;
    std::snprintf(text, size, "(%4.1f)", rate);
    return true;
}

// The strip labels of a stereo screen, without clearing their boxes.
void draw_strip_label_texts() {
    // Each label is 16 rows high and ends on its strip's base row: 584 to 599 for the lower strip,
    // upper - 15 to upper for the other.
    const int16_t upper = strip_base(1);
    draw_text(0, 584, kText, settings.stereo_difference ? "L+R" : "L");
    draw_text(0, uint16_t(upper - 15), kText, settings.stereo_difference ? "L-R" : "R");
}

}  // namespace

// A transform of fft_length points gives fft_length / 2 bins, so 1024 points at a pixel height of
// 1 take 512 rows.
int16_t strip_height() {
    return int16_t((settings.fft_length / 2) * settings.pixel_height);
}

// With 512 points at height 1 each strip has 256 rows: the lower one fills 344 to 599 and the
// upper one ends at 594 - 256 = 338. The five rows between them leave room for the lower strip's
// three rows of marks.
int16_t strip_base(int16_t strip) {
    return int16_t(strip == 0 ? 599 : 594 - strip_height());
}

void draw_info_panel() {
    char text[64];
    clear_top_band();
    std::snprintf(text, sizeof text, "Sampling rate: %ld Hz", long(settings.sample_rate));
    draw_text(290, 20, kText, text);
    std::snprintf(text, sizeof text, "FFT Length: %d points", int(settings.fft_length));
    draw_text(290, 35, kText, text);
    std::snprintf(text, sizeof text, "Frequency resolution: %g Hz",
                  double(settings.sample_rate) / double(settings.fft_length));
    draw_text(260, 50, kText, text);
    format_window(text, sizeof text);
    draw_text(20, 20, kText, text);
    draw_text(580, 20, kText, gain_text());
    format_palette(text, sizeof text);
    draw_text(20, 35, kText, text);
    format_accel(text, sizeof text);
    draw_text(20, 50, kText, text);
    // The panel holds the rate back until 100 frames have been counted, so that it is not an
    // average over a few; draw_achieved_rate_field has no such limit.
    if (frame_count >= 100 && format_rate(text, sizeof text)) draw_text(100, 50, kText, text);
    draw_text(580, 50, kText, mode_text());
    if (pas_program) {
        // The level boxes depend on this format at 8 pixels a character. The Ext number starts at
        // character 13, so at 580 + 8 * 13 = 684, which is kExtBox.x1. A change to the spacing
        // must move the boxes as well.
        std::snprintf(text, sizeof text, "Mic:%3d  Ext:%3d  CD:%3d", int(mic_level), int(ext_level),
                      int(cd_level));
        draw_text(580, 5, kText, text);
    }
    draw_text(580, 35, kText, scale_text());
}

void draw_help_screen() {
    static const char* const kLeft[5] = {
        " 'F' Change the FFT length",   " 'R' Change the sampling rate",
        " 'A' Change the accel factor", " 'W' Switch windowing function",
        " 'P' Switch palettes",
    };
    static const char* const kMiddle[5] = {
        "0,6,1,2 0/6/12 dB/octave gain", "<Arrow> Adjust amplitude scales",
        "<SPACE> Freeze display",        "    'L' Toggle log/linear amp",
        "    'E' Toggle embossed mode",
    };
    static const char* const kRightPas[5] = {
        "    'G' Save screen as GIF file", "    'S' Save state to INI file",
        "    'D' Toggle stereo modes",     "'Q','X' Exit from the program",
        "<> [] {} Set mic,ext,cd level",
    };
    static const char* const kRightSb[5] = {
        "    'G' Save screen as GIF file",
        "    'S' Save state to INI file",
        "'H','?' Toggle this help screen",
        "'Q','X' Exit from the program",
        nullptr,
    };
    const char* const* right = pas_program ? kRightPas : kRightSb;
    clear_top_band();
    for (int line = 0; line < 5; ++line) {
        // Five lines of 16 rows fill rows 0 to 79, exactly the band that clear_top_band clears.
        uint16_t y = uint16_t(16 * line);
        draw_text(0, y, kText, kLeft[line]);
        draw_text(266, y, kText, kMiddle[line]);
        if (right[line]) draw_text(533, y, kText, right[line]);
    }
}

void draw_frequency_axis() {
    const int32_t channels = settings.stereo + 1;
    const int32_t length = settings.fft_length;
    marker_step = int16_t(settings.sample_rate / 100);

    // A height of 0, a negative one (only a hand-edited state file holds
    // one) or one that makes the strips taller than the screen allows is
    // replaced by the largest that fits.
    int32_t height = settings.pixel_height;
    // The strips together take half of this product in rows, so the limit of 1024 means 512 rows.
    // Stereo with 512 points and height 4 gives 4096, and the height becomes 1024 / 512 / 2 = 1.
    // The new value is stored in the settings, not just used here.
    if (height <= 0 || channels * length * height > 1024)
        settings.pixel_height = int16_t(1024 / length / channels);
    height = settings.pixel_height;
    // With the product held to 1024 this is at most 10240, which fits 16 bits.
    marker_period = int16_t(channels * length * height * 10);

    // Clearing starts at row 74, inside the top band, because the upper strip's highest label can
    // begin at row 338 - 5 - 256 = 77.
    fill_rect(0, 74, 24, 599, kClear);
    const int32_t rate = settings.sample_rate;
    // Labels stand 1 kHz apart up to half the sampling rate, the highest frequency the transform
    // shows: 44100 / 2000 gives 22.
    const int32_t labels = rate / 2000;
    // Must come after the height is settled above, since strip_base reads settings.pixel_height.
    const int16_t upper = strip_base(1);
    char text[16];
    for (int pass = 0; pass < channels; ++pass) {
        if (pass == 1) draw_strip_label_texts();
        for (int32_t n = 1; n <= labels; ++n) {
            // Rows above the base for n kHz, multiplied out before the division to keep precision.
            // At 44100 Hz, 1024 points and height 1, 5 kHz gives 5120000 / 44100 = 116, so the
            // lower label starts at row 477 and its tick is at row 484, near the label's middle.
            int32_t offset = height * length * n * 1000 / rate;
            std::snprintf(text, sizeof text, "%2d", int(n));
            int32_t label_y = pass == 0 ? 593 - offset : upper - 5 - offset;
            int32_t tick_y = pass == 0 ? 600 - offset : upper + 1 - offset;
            draw_text(0, uint16_t(label_y), kText, text);
            for (uint16_t x = 19; x <= 23; ++x) put_pixel(x, uint16_t(tick_y), kText);
        }
    }
}

void draw_window_field() {
    char text[64];
    format_window(text, sizeof text);
    draw_field(kWindowBox, text);
}

void draw_palette_field() {
    char text[64];
    format_palette(text, sizeof text);
    draw_field(kPaletteBox, text);
}

void draw_accel_field() {
    char text[16];
    format_accel(text, sizeof text);
    draw_field(kAccelBox, text);
}

// The box is cleared even when no block has completed, so an old figure does not stay on the
// screen.
void draw_achieved_rate_field() {
    char text[32];
    clear(kRateBox);
    if (format_rate(text, sizeof text)) draw_text(kRateBox.x1, kRateBox.y1, kText, text);
}

void clear_achieved_rate_field() {
    clear(kRateBox);
}

void draw_gain_field() {
    draw_field(kGainBox, gain_text());
}
void draw_scale_field() {
    draw_field(kScaleBox, scale_text());
}
void draw_mode_field() {
    draw_field(kModeBox, mode_text());
}

void draw_strip_labels() {
    if (!settings.stereo) return;  // a single strip has no label
    const int16_t upper = strip_base(1);
    fill_rect(0, 584, 23, 599, kClear);
    fill_rect(0, uint16_t(upper - 15), 23, uint16_t(upper), kClear);
    draw_strip_label_texts();
}

void draw_level_fields() {
    if (pas_program) {
        char text[16];
        std::snprintf(text, sizeof text, "%3d", int(mic_level));
        draw_field(kMicBox, text);
        std::snprintf(text, sizeof text, "%3d", int(ext_level));
        draw_field(kExtBox, text);
        std::snprintf(text, sizeof text, "%3d", int(cd_level));
        draw_field(kCdBox, text);
    }
}

void clear_prompt_line() {
    clear(kPromptBox);
}

void show_prompt_message(uint16_t x, const char* text) {
    clear(kPromptBox);
    draw_text(x, kPromptBox.y1, kText, text);
    // The time is tested first: a key seen after the limit came too late to
    // count. The key is read and dropped, an extended key (0, then its scan
    // code) whole.
    const uint32_t start = dosrt::clock_ms();
    for (;;) {
        if (dosrt::clock_ms() - start >= kPromptMessageMs) break;
        if (dosrt::kbhit()) {
            if (dosrt::getch() == 0) dosrt::getch();
            break;
        }
        dosrt::idle();
    }
    // Both ways out of the loop end here; any question that stood on the line before the message
    // is gone as well.
    clear(kPromptBox);
}
