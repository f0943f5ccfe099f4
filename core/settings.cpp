// The settings record, its defaults, the flags and names the program's
// pieces share.
#include "core/settings.h"

#include <cmath>

#include "dos/program_data.h"

PROGRAM_STATE Settings settings = default_settings();

PROGRAM_STATE volatile int16_t quit_requested = 0;
PROGRAM_STATE int16_t frozen = 0;
PROGRAM_STATE int16_t help_visible = 0;
PROGRAM_STATE char state_file_name[20] = "FREQTIDE.INI";
PROGRAM_STATE const char* window_output_name = nullptr;
PROGRAM_STATE bool pas_program = false;
PROGRAM_STATE int16_t mic_level = 0;
PROGRAM_STATE int16_t ext_level = 0;
PROGRAM_STATE int16_t cd_level = 0;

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
