// The state file: settings kept between runs as "Key: value" text lines.
#include "core/state_file.h"

#include <cmath>
#include <cstring>

#include "core/capture_ring.h"
#include "core/keys.h"
#include "core/numbers.h"
#include "core/program.h"
#include "core/settings.h"
#include "display/layout.h"
#include "display/line_input.h"
#include "display/text.h"
#include "dos/dosrt.h"

namespace {

enum class Kind { Long, Int, Float };

struct Entry {
    const char* key;  // as the reader matches it, colon included
    Kind kind;
    void* field;
};

// The reader's patterns in the order they are tried.
int entries(Entry* out) {
    Settings& s = settings;
    int n = 0;
    out[n++] = {"SAMPLE RATE:", Kind::Long, &s.sample_rate};
    out[n++] = {"FFT LENGTH:", Kind::Int, &s.fft_length};
    out[n++] = {"ACCEL FACTOR:", Kind::Int, &s.accel_factor};
    out[n++] = {"STEP RATE:", Kind::Int, &s.step_rate};
    out[n++] = {"PIXEL HEIGHT:", Kind::Int, &s.pixel_height};
    out[n++] = {"WINDOW FUNCTION:", Kind::Int, &s.window_function};
    out[n++] = {"LOG MODE:", Kind::Int, &s.log_mode};
    out[n++] = {"LOG SCALE BASE:", Kind::Int, &s.log_scale_base};
    out[n++] = {"LOG SCALE FACTOR:", Kind::Float, &s.log_scale_factor};
    out[n++] = {"LINEAR SCALE FACTOR:", Kind::Float, &s.linear_scale_factor};
    out[n++] = {"DB/OCTAVE GAIN:", Kind::Int, &s.octave_gain};
    out[n++] = {"EMBOSSED MODE:", Kind::Int, &s.embossed_mode};
    out[n++] = {"PALETTE:", Kind::Int, &s.palette};
    if (kPasBuild) {
        out[n++] = {"STEREO:", Kind::Int, &s.stereo};
        out[n++] = {"STEREO L-R:", Kind::Int, &s.stereo_difference};
    }
    return n;
}

// Formatted-input matching of a key: each blank in the key takes any run of
// white space, including none; every other character must be there.
const char* match_key(const char* line, const char* key) {
    const char* s = line;
    for (const char* k = key; *k; ++k) {
        if (*k == ' ') {
            while (is_blank(*s)) ++s;
        } else if (*s == *k) {
            ++s;
        } else {
            return nullptr;
        }
    }
    return s;
}

void apply(const Entry& e, const char* value_text) {
    bool digits = false;
    if (e.kind == Kind::Float) {
        const float value = float(read_decimal_float(value_text, nullptr, &digits));
        // A factor of zero, below zero, out of float range or not a number
        // would leave the renderer nothing sensible to scale by; such a line
        // is ignored like a malformed one.
        if (digits && std::isfinite(value) && value > 0.0f) *static_cast<float*>(e.field) = value;
        return;
    }
    const int32_t value = read_decimal(value_text, nullptr, &digits);
    if (!digits) return;
    if (e.kind == Kind::Long)
        *static_cast<int32_t*>(e.field) = value;
    else
        *static_cast<int16_t*>(e.field) = int16_t(uint16_t(uint32_t(value)));
}

void read_line_of_state(char* line) {
    for (char* c = line; *c; ++c)
        if (*c >= 'a' && *c <= 'z') *c = char(*c - 'a' + 'A');
    Entry table[15];
    const int n = entries(table);
    for (int i = 0; i < n; ++i)
        if (const char* rest = match_key(line, table[i].key)) apply(table[i], rest);
}

void write_state(dosrt::File* f) {
    const Settings& s = settings;
    dosrt::fprintf(f, "Sample rate: %ld\n", long(s.sample_rate));
    dosrt::fprintf(f, "FFT length: %d\n", s.fft_length);
    dosrt::fprintf(f, "Accel factor: %d\n", s.accel_factor);
    dosrt::fprintf(f, "Pixel height: %d\n", s.pixel_height);
    dosrt::fprintf(f, "Window function: %d\n", s.window_function);
    dosrt::fprintf(f, "Log mode: %d\n", s.log_mode);
    dosrt::fprintf(f, "Log scale base: %d\n", s.log_scale_base);
    dosrt::fprintf(f, "Log scale factor: %g\n", double(s.log_scale_factor));
    dosrt::fprintf(f, "Linear scale factor: %g\n", double(s.linear_scale_factor));
    dosrt::fprintf(f, "DB/Octave gain: %d\n", s.octave_gain);
    dosrt::fprintf(f, "Embossed mode: %d\n", s.embossed_mode);
    dosrt::fprintf(f, "Palette: %d\n", s.palette);
    if (kPasBuild) {
        dosrt::fprintf(f, "Stereo: %d\n", s.stereo);
        dosrt::fprintf(f, "Stereo L-R: %d\n", s.stereo_difference);
    }
}

// "Unable to open NAME" or "Unable to write NAME" on the prompt line.
void show_failure(const char* what, const char* name) {
    char text[40];
    std::strcpy(text, what);
    std::strcat(text, name);
    show_prompt_message(260, text);
}

}  // namespace

void read_state_file() {
    dosrt::File* f = dosrt::fopen(state_file_name, "rt");
    if (!f) return;
    // At most 79 characters at a time: a longer line comes in pieces, each
    // handled as a line of its own.
    char line[80];
    while (dosrt::fgets(line, sizeof line, f)) read_line_of_state(line);
    dosrt::fclose(f);
}

void save_state_file() {
    if (help_visible) {
        help_visible = 0;
        draw_info_panel();
    }
    draw_text(260, 65, 1, "Save the current state to: ");
    char name[20];
    std::memcpy(name, state_file_name, sizeof name);
    name[sizeof name - 1] = '\0';
    read_line(name, 20, 476, 65);

    if (name[0] != '\0') {
        std::strncpy(state_file_name, name, sizeof state_file_name - 1);
        state_file_name[sizeof state_file_name - 1] = '\0';
        if (dosrt::File* f = dosrt::fopen(state_file_name, "wt")) {
            // A write or close that fails has left the old file as it was.
            write_state(f);
            if (dosrt::fclose(f) != 0) show_failure("Unable to write ", state_file_name);
        } else {
            show_failure("Unable to open ", state_file_name);
        }
    }

    reset_statistics();
    if (!help_visible) clear_achieved_rate_field();
    clear_prompt_line();
}
