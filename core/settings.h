// What the program's pieces share: the single record of user settings, the
// program-wide run-time flags, the names of the settings' values and the
// card's input levels.
#pragma once

#include <cstdint>

struct Settings {
    int32_t sample_rate;      // Hz
    int16_t fft_length;       // points: a power of two, 64 .. 1024 / (stereo + 1)
    int16_t accel_factor;     // analysis frames per captured block
    int16_t step_rate;        // hop between frames, ceil(fft_length / accel_factor)
    int16_t pixel_height;     // screen rows per frequency bin
    int16_t window_function;  // 0 .. 6
    double gaussian_alpha;    // the Gaussian window's alpha, > 0
    int16_t log_mode;         // 0 linear amplitude, 1 logarithmic
    int16_t log_scale_base;   // 1 .. 20
    float log_scale_factor;
    float linear_scale_factor;
    int16_t octave_gain;        // 0, 6 or 12 dB per octave
    int16_t difference_order;   // 0, 1 or 2, paired with octave_gain
    int16_t embossed_mode;      // 0 or 1
    int16_t palette;            // 0 .. 6
    int16_t stereo;             // freqtide-pas only: 0 mono, 1 stereo
    int16_t stereo_difference;  // freqtide-pas only: L+R / L-R display
};

extern Settings settings;

// The built-in defaults.
constexpr Settings default_settings() {
    Settings s{};
    s.sample_rate = 44100;
    s.fft_length = 1024;
    s.accel_factor = 1;
    s.step_rate = 1024;
    s.pixel_height = 1;
    s.window_function = 0;
    s.gaussian_alpha = 1.0;
    s.log_mode = 0;
    s.log_scale_base = 8;
    s.log_scale_factor = 20.0f;
    s.linear_scale_factor = 4.0f;
    s.octave_gain = 0;
    s.difference_order = 0;
    s.embossed_mode = 0;
    s.palette = 0;
    s.stereo = 0;
    s.stereo_difference = 0;
    return s;
}

// Run-time flags, never persisted.
extern volatile int16_t quit_requested;  // set by the Ctrl-Break handler
extern int16_t frozen;
extern int16_t help_visible;
extern char state_file_name[20];
// The file named by -Wfilename, or null; the window builder clears it.
extern const char* window_output_name;

// Which program this is: freqtide-pas (the Pro Audio Spectrum, stereo, the
// mixer levels) or freqtide-sb. Set by the program's reset to its build.
extern bool pas_program;

// freqtide-pas: the card's microphone, external and CD input levels, as
// the mixer last set them (0 .. 100).
extern int16_t mic_level;
extern int16_t ext_level;
extern int16_t cd_level;

// step_rate = ceil(fft_length / accel_factor), at least 1.
void update_step_rate();

// The name of window function `window_function`: "Hamming", "Hanning",
// "Blackman", "Gaussian", "Welch", "Parzen", "Rectangular" for 0 .. 6. Any
// other value is computed as Hamming and is therefore named "Hamming".
const char* window_name(int16_t window_function);
