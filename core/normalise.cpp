// The rules that bring the settings into range, once the state file and the
// switches have been read.
#include "core/normalise.h"

#include "core/program.h"
#include "core/settings.h"

#if !defined(FREQTIDE_PAS)
#include "capture/sb/blaster.h"
#endif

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

    // window_function, palette and pixel_height stay as stored: the window
    // builder computes Hamming for a window outside 1 .. 6, the colour table
    // White for a palette outside 0 .. 3, 5, 6, the panel names what is
    // used, and the axis drawing settles pixel_height before any column.

    update_step_rate();
}
