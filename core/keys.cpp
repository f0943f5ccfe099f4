// The keyboard commands: the whole user interface while the display runs.
#include "core/keys.h"

#include <cstring>

#include "analysis/fft.h"
#include "analysis/window.h"
#include "capture/backend.h"
#include "core/capture_ring.h"
#include "core/numbers.h"
#include "core/program.h"
#include "core/settings.h"
#include "core/state_file.h"
#include "display/layout.h"
#include "display/line_input.h"
#include "display/palette.h"
#include "display/text.h"
#include "dos/dosrt.h"
#include "dos/pc.h"
#include "export/gif_command.h"

#if defined(FREQTIDE_PAS)
#include "capture/pas/mixer.h"
#endif

namespace {

// Arrow keys arrive from read_key_code as 256 + scan code, so Up is 256 + 0x48 = 328 and cannot be
// taken for 'H', whose character code is also 0x48.
constexpr int16_t kUp = 256 + 0x48, kDown = 256 + 0x50, kLeft = 256 + 0x4B, kRight = 256 + 0x4D;
constexpr int16_t kEscape = 27, kCtrlC = 3;

// Tells a multitasking host whether the picture is frozen, through the
// application title call (INT 2Fh AX=168Eh DX=0, ES:DI the title). Plain
// DOS does not answer it, and nothing here depends on an answer.
void announce_freeze() {
    const char* name = pas_program ? "freqtide-pas" : "freqtide-sb";
    const char* suffix = frozen ? " (frozen)" : "";
    // The title must lie in conventional memory: a near-heap block.
    char* title = static_cast<char*>(dosrt::calloc(1, std::strlen(name) + std::strlen(suffix) + 1));
    // Without memory only the announcement is dropped; the space command has already flipped
    // frozen by the time this runs.
    if (!title) return;
    std::strcpy(title, name);
    std::strcat(title, suffix);
    pc::Regs r;
    r.ax = 0x168E;
    r.dx = 0;
    pc::FarPtr at = dosrt::far_address(title);
    r.es = at.segment;
    r.di = at.offset;
    pc::int86(0x2F, r);
    dosrt::free(title);
}

// Commands ask this before drawing a panel field, so that nothing is painted over the help screen.
// The setting itself changes either way, and the full draw_info_panel shows it once help is
// closed.
bool panel_shown() {
    return help_visible == 0;
}

void show_panel_instead_of_help() {
    if (help_visible) {
        help_visible = 0;
        draw_info_panel();
    }
}

// Shared end of 'a' and 'A'. The new factor must already stand in settings, since the step rate is
// worked out again here and the statistics start afresh for it.
void accel_common() {
    update_step_rate();
    reset_statistics();
    if (panel_shown()) draw_accel_field();
}

// Shared end of 'f' and 'F'. The caller has freed the old tables and stored the final, wrapped
// length, because both tables are built for it here. The axis is drawn before the panel as it also
// settles pixel_height, which those keys may have changed.
void fft_length_common() {
    build_fft_tables(settings.fft_length);
    build_window_table();
    draw_frequency_axis();
    update_step_rate();
    reset_statistics();
    if (panel_shown()) draw_info_panel();
}

void change_sample_rate() {
    show_panel_instead_of_help();
    draw_text(280, 65, 1, "Sampling rate: ");
    char entry[6] = "";
    read_line(entry, 6, 400, 65);
    clear_prompt_line();
    // An empty entry leaves the rate and the running capture alone. Text without digits reads as 0
    // and so ends up as 5000.
    if (entry[0] != '\0') {
        capture_stop();
        int32_t rate = read_decimal(entry);
        // The same limits as in normalise_settings: 88200 for mono, 88200 / 2 = 44100 for stereo.
        // Capture is stopped before the rate changes and started again only once the value is in
        // range.
        const int32_t limit = 88200 / (settings.stereo + 1);
        if (rate < 5000) rate = 5000;
        if (rate > limit) rate = limit;
        settings.sample_rate = rate;
        capture_start();
        draw_frequency_axis();
    }
    reset_statistics();
    draw_info_panel();
}

// Returns a reference, so the arrow keys alter the stored factor of the scale in use while the
// other scale keeps its own.
float& active_scale_factor() {
    return settings.log_mode ? settings.log_scale_factor : settings.linear_scale_factor;
}

// The first group of commands; true when the key was one of them.
bool first_group(int16_t key) {
    // handle_key ignores the result and passes the key to second_group as well, so a key given a
    // case in both groups would carry out both commands.
    switch (key) {
        case ' ':
            frozen = !frozen;
            announce_freeze();
            if (!frozen) {
                reset_statistics();
                if (panel_shown()) clear_achieved_rate_field();
            }
            return true;
        case 'G':
        case 'g':
            show_panel_instead_of_help();
            save_screen_as_gif();
            return true;
        case 'a': {
            // The factor is a 16-bit count: it stops at the largest one.
            if (settings.accel_factor < 32767)
                settings.accel_factor = int16_t(settings.accel_factor + 1);
            // The rate measured so far, after at least six completed blocks, caps the raised
            // factor. With a rate of 4.2 the cap is 5.7: a factor of 5 stays, 6 goes back to 1.
            // This must come before accel_common, which resets the statistics.
            double rate = 0.0;
            if (ring.completed_blocks > 5 && achieved_rate(&rate) &&
                settings.accel_factor > rate + 1.5)
                settings.accel_factor = 1;
            accel_common();
            return true;
        }
        case 'A':
            settings.accel_factor = int16_t(settings.accel_factor - 1);
            // Stepping down from 1 gives 0, which wraps to 8.
            if (settings.accel_factor <= 0) settings.accel_factor = 8;
            accel_common();
            return true;
        case 'f':
            free_fft_tables();
            settings.fft_length = int16_t(settings.fft_length * 2);
            // Mono goes 512, 1024, then 2048 exceeds the limit and wraps to 64 with a pixel height
            // of 16. Stereo wraps after 512, to 64 with a height of 8.
            if (settings.fft_length > 1024 / (settings.stereo + 1)) {
                settings.fft_length = 64;
                settings.pixel_height = int16_t(16 / (settings.stereo + 1));
            }
            fft_length_common();
            return true;
        case 'F':
            free_fft_tables();
            settings.fft_length = int16_t(settings.fft_length / 2);
            // Halving the length doubles the height, so their product holds: in mono 1024 x 1, 512
            // x 2, down to 64 x 16, after which 32 wraps to 1024 x 1.
            settings.pixel_height = int16_t(settings.pixel_height * 2);
            if (settings.fft_length < 64) {
                settings.fft_length = int16_t(1024 / (settings.stereo + 1));
                settings.pixel_height = 1;
            }
            fft_length_common();
            return true;
        case 'R':
        case 'r':
            change_sample_rate();
            return true;
        case 'S':
        case 's':
            save_state_file();
            return true;
        case kLeft:
            if (settings.log_mode && settings.log_scale_base > 1)
                settings.log_scale_base = int16_t(settings.log_scale_base - 1);
            return true;
        case kRight:
            if (settings.log_mode && settings.log_scale_base < 20)
                settings.log_scale_base = int16_t(settings.log_scale_base + 1);
            return true;
        case kUp: {
            float& factor = active_scale_factor();
            // The bound is tested before the step, so the factor can end a little above it: 900
            // becomes 1125 and then stays.
            if (factor < 1000.0) factor = float(factor * 1.25);
            return true;
        }
        case kDown: {
            float& factor = active_scale_factor();
            // 0.8 undoes one step of 1.25, apart from rounding. The lower bound keeps the factor
            // from shrinking to zero, which no multiplication could raise again.
            if (factor > 1e-6) factor = float(factor * 0.8);
            return true;
        }
        default:
            break;
    }
#if defined(FREQTIDE_PAS)
    switch (key) {
        case ',':
        case '<':
            adjust_input_level(MixerInput::microphone, LevelDirection::down);
            break;
        case '.':
        case '>':
            adjust_input_level(MixerInput::microphone, LevelDirection::up);
            break;
        case '[':
            adjust_input_level(MixerInput::external, LevelDirection::down);
            break;
        case ']':
            adjust_input_level(MixerInput::external, LevelDirection::up);
            break;
        case '{':
            adjust_input_level(MixerInput::cd, LevelDirection::down);
            break;
        case '}':
            adjust_input_level(MixerInput::cd, LevelDirection::up);
            break;
        default:
            // Leaves before the level fields are redrawn, as no mixer level changed.
            return false;
    }
    if (panel_shown()) draw_level_fields();
    return true;
#else
    return false;
#endif
}

void second_group(int16_t key) {
    // In mono, or in the build without stereo, the key falls through to the switch, which has no
    // case for it, and nothing happens.
    if (kPasBuild && settings.stereo == 1 && (key == 'D' || key == 'd')) {
        settings.stereo_difference = !settings.stereo_difference;
        draw_strip_labels();  // shown in either top-band state
        return;
    }
    switch (key) {
        case 'L':
        case 'l':
            settings.log_mode = !settings.log_mode;
            if (panel_shown()) draw_scale_field();
            break;
        case 'E':
        case 'e':
        case 'M':
        case 'm':
            settings.embossed_mode = !settings.embossed_mode;
            if (panel_shown()) draw_mode_field();
            break;
        case 'p':
        case 'P':
            // A stored palette without a table of its own steps from White,
            // the one it shows.
            if (settings.palette < 0 || settings.palette > 6) settings.palette = 4;
            // Steps round 0 to 6 in either direction: 'p' takes 6 to 0, 'P' takes 0 to 6. A stored
            // 9 has just become 4, so 'p' then gives 5.
            if (key == 'p')
                settings.palette = int16_t(settings.palette >= 6 ? 0 : settings.palette + 1);
            else
                settings.palette = int16_t(settings.palette <= 0 ? 6 : settings.palette - 1);
            load_palette(settings.palette);
            if (panel_shown()) draw_palette_field();
            break;
        case 'w':
        case 'W':
            // A stored window without a formula of its own steps from
            // Hamming, the one it computes.
            if (settings.window_function < 0 || settings.window_function > 6)
                settings.window_function = 0;
            if (key == 'w')
                settings.window_function =
                    int16_t(settings.window_function >= 6 ? 0 : settings.window_function + 1);
            else
                settings.window_function =
                    int16_t(settings.window_function <= 0 ? 6 : settings.window_function - 1);
            // The table holds the window chosen before, so it has to be rebuilt after each step.
            build_window_table();
            if (panel_shown()) draw_window_field();
            break;
        case '0':
        case '6':
        case '1':
        case '2':
            // Gain and difference order change together, in the pairs normalise_settings keeps: 0
            // with 0, 6 with 1, 12 with 2. Both '1' and '2' select 12.
            settings.octave_gain = int16_t(key == '0' ? 0 : key == '6' ? 6 : 12);
            settings.difference_order = int16_t(key == '0' ? 0 : key == '6' ? 1 : 2);
            if (panel_shown()) draw_gain_field();
            break;
        case 'H':
        case 'h':
        case '?':
        case '/':
            help_visible = !help_visible;
            if (help_visible)
                draw_help_screen();
            else
                draw_info_panel();
            break;
        default:
            break;
    }
}

}  // namespace

int16_t read_key_code() {
    const int c = dosrt::getch();
    // getch returns 0 first for an extended key and its scan code on the next call, so both must
    // be read here or the scan code would pass for a character.
    if (c == 0) return int16_t(256 + dosrt::getch());
    return int16_t(c);
}

int16_t handle_key() {
    const int16_t key = read_key_code();
    if (!first_group(key)) second_group(key);
    switch (key) {
        case 'Q':
        case 'q':
        case 'X':
        case 'x':
        case kEscape:
        case kCtrlC:
            return 0;
        default:
            return 1;
    }
}
