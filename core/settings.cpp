// The settings record, its defaults and the rules that bring it into range.
#include "core/settings.h"

#include <cmath>

#if !defined(FREQTIDE_PAS)
#include "capture/sb/blaster.h"
#endif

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

void update_step_rate() {
    // An accel factor below 1 cannot come from the keys or the normaliser;
    // treat it as 1 rather than divide by it.
    const int accel = settings.accel_factor < 1 ? 1 : settings.accel_factor;
    double step = std::ceil(double(settings.fft_length) / double(accel));
    if (step < 1.0) step = 1.0;
    settings.step_rate = int16_t(step);
}

void normalise_settings() {
    normalise_settings(nullptr);
}

void normalise_settings(char** envp) {
    Settings& s = settings;

    if (s.octave_gain >= 12) {
        s.octave_gain = 12;
        s.difference_order = 2;
    } else if (s.octave_gain >= 6) {
        s.octave_gain = 6;
        s.difference_order = 1;
    } else {
        s.octave_gain = 0;
        s.difference_order = 0;
    }

#if !defined(FREQTIDE_PAS)
    if (envp) read_blaster_variable(envp);
#else
    (void)envp;
#endif

    if (!kPasBuild) {
        // freqtide-sb has no stereo: both flags are constant 0 there.
        s.stereo = 0;
        s.stereo_difference = 0;
    }
    if (s.stereo != 0) s.stereo = 1;
    if (s.stereo_difference != 0) s.stereo_difference = 1;
    if (s.stereo == 0) s.stereo_difference = 0;

    if (s.embossed_mode != 0) s.embossed_mode = 1;
    if (s.log_mode != 0) s.log_mode = 1;

    if (s.log_scale_base > 20) s.log_scale_base = 20;
    if (s.log_scale_base < 1) s.log_scale_base = 1;

    const int32_t rate_limit = 88200 / (s.stereo + 1);
    if (s.sample_rate < 5000) s.sample_rate = 5000;
    if (s.sample_rate > rate_limit) s.sample_rate = rate_limit;

    const int16_t length_limit = int16_t(1024 / (s.stereo + 1));
    if (s.fft_length < 64) s.fft_length = 64;
    if (s.fft_length > length_limit) s.fft_length = length_limit;
    int16_t power = 64;
    while (power * 2 <= s.fft_length) power = int16_t(power * 2);
    s.fft_length = power;

    if (s.accel_factor < 1) s.accel_factor = 1;
    if (s.accel_factor > 20) s.accel_factor = 20;

    // Values that only a hand-edited state file or an odd -W switch can
    // give. The window builder computes Hamming for any unknown window and
    // the palette builder the White ramp for any unknown palette; naming
    // them so keeps the panel and the p/w keys meaningful.
    if (s.window_function < 0 || s.window_function > 6) s.window_function = 0;
    if (s.palette < 0 || s.palette > 6) s.palette = 4;
    // A pixel height of 0 makes the axis drawing choose the largest that
    // fits; a negative or absurd one is treated the same way.
    if (s.pixel_height < 0 || s.pixel_height > 1024) s.pixel_height = 0;

    update_step_rate();
}
