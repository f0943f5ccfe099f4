// What every setting must look like once it has been normalised, whatever
// the state file or the command line said.
#pragma once

#include <cmath>
#include <string>

#include "core/program.h"
#include "core/settings.h"

namespace settings_check {

// The first broken rule, or empty.
inline std::string settings_fault(const Settings& s) {
    auto fault = [](const char* what, long value) {
        return std::string(what) + " = " + std::to_string(value);
    };
    if (s.stereo != 0 && s.stereo != 1) return fault("stereo", s.stereo);
    if (!kPasBuild && s.stereo != 0) return fault("stereo in freqtide-sb", s.stereo);
    if (s.stereo_difference != 0 && s.stereo_difference != 1)
        return fault("stereo_difference", s.stereo_difference);
    if (s.stereo == 0 && s.stereo_difference != 0)
        return fault("stereo_difference in mono", s.stereo_difference);
    const int channels = s.stereo + 1;
    if (s.sample_rate < 5000 || s.sample_rate > 88200 / channels)
        return fault("sample_rate", s.sample_rate);
    if (s.fft_length < 64 || s.fft_length > 1024 / channels || (s.fft_length & (s.fft_length - 1)))
        return fault("fft_length", s.fft_length);
    if (s.accel_factor < 1 || s.accel_factor > 20) return fault("accel_factor", s.accel_factor);
    const long step = (s.fft_length + s.accel_factor - 1) / s.accel_factor;
    if (s.step_rate != step) return fault("step_rate", s.step_rate);
    // window_function, palette and pixel_height are kept as stored: any
    // value is safe for the window and colour tables, and the axis drawing
    // settles pixel_height (drawn_fault below).
    if (s.log_mode != 0 && s.log_mode != 1) return fault("log_mode", s.log_mode);
    if (s.embossed_mode != 0 && s.embossed_mode != 1)
        return fault("embossed_mode", s.embossed_mode);
    if (s.log_scale_base < 1 || s.log_scale_base > 20)
        return fault("log_scale_base", s.log_scale_base);
    const bool gain_ok = (s.octave_gain == 0 && s.difference_order == 0) ||
                         (s.octave_gain == 6 && s.difference_order == 1) ||
                         (s.octave_gain == 12 && s.difference_order == 2);
    if (!gain_ok)
        return fault("octave_gain", s.octave_gain) + ", order " +
               std::to_string(s.difference_order);
    if (!std::isfinite(s.log_scale_factor) || !(s.log_scale_factor > 0.0f))
        return "log_scale_factor = " + std::to_string(s.log_scale_factor);
    if (!std::isfinite(s.linear_scale_factor) || !(s.linear_scale_factor > 0.0f))
        return "linear_scale_factor = " + std::to_string(s.linear_scale_factor);
    if (!std::isfinite(s.gaussian_alpha) || !(s.gaussian_alpha > 0.0))
        return "gaussian_alpha = " + std::to_string(s.gaussian_alpha);
    return {};
}

// Once the axes are drawn the strips fit the screen: the first broken rule
// of settings_fault, or of the pixel height, or empty.
inline std::string drawn_fault(const Settings& s) {
    if (std::string f = settings_fault(s); !f.empty()) return f;
    if (s.pixel_height < 1 || (s.stereo + 1) * s.fft_length * s.pixel_height > 1024)
        return "pixel_height = " + std::to_string(s.pixel_height);
    return {};
}

}  // namespace settings_check
