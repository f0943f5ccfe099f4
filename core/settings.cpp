// The settings record, its defaults, the flags and names the program's
// pieces share.
#include "core/settings.h"

#include <cmath>

Settings default_settings() {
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

Settings settings = default_settings();

volatile int16_t quit_requested = 0;
int16_t frozen = 0;
int16_t help_visible = 0;
char state_file_name[20] = "FREQTIDE.INI";
const char* window_output_name = nullptr;
bool pas_program = false;
int16_t mic_level = 0;
int16_t ext_level = 0;
int16_t cd_level = 0;

namespace {
const char* const kWindowNames[] = {"Hamming", "Hanning", "Blackman",   "Gaussian",
                                    "Welch",   "Parzen",  "Rectangular"};
}

const char* window_name(int16_t window_function) {
    return window_function >= 0 && window_function <= 6 ? kWindowNames[window_function]
                                                        : kWindowNames[0];
}

void update_step_rate() {
    // An accel factor below 1 cannot come from the keys or the normaliser;
    // treat it as 1 rather than divide by it.
    const int accel = settings.accel_factor < 1 ? 1 : settings.accel_factor;
    double step = std::ceil(double(settings.fft_length) / double(accel));
    if (step < 1.0) step = 1.0;
    settings.step_rate = int16_t(step);
}
