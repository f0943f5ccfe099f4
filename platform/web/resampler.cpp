/*
 * Keeps the input in in_ with a fractional read position pos_, and makes each output frame as a
 * sum of the input frames around pos_, weighted by a windowed sinc. push() appends, pull() reads
 * and advances, drop_to() skips ahead. The kernel is symmetric, so the table holds one side and
 * kernel() interpolates between its points.
 */
#include "platform/web/resampler.h"

#include <algorithm>
#include <cmath>

namespace web {

namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

void Resampler::push(const float* stereo, size_t frames) {
    if (in_.empty() && frames > 0) {
        // History before the first frame is silence, so the first output
        // frame is the first input frame's.
        in_.assign(2 * kTailFrames, 0.0f);
        pos_ = double(in_.size() / 2);
    }
    in_.insert(in_.end(), stereo, stereo + 2 * frames);
}

double Resampler::waiting() const {
    return double(in_.size() / 2) - pos_;
}

void Resampler::drop_to(double keep) {
    double excess = waiting() - keep;
    // Whole frames only, so the fraction of pos_ survives: an excess of 3.7 skips 3.
    if (excess > 0) pos_ += std::floor(excess);
}

void Resampler::set_cutoff(double cutoff) {
    cutoff_ = cutoff;
    width_ = kZeros / cutoff;
    // At cutoff 0.92 the half width is 13.04 frames, giving 3342 points; the last ones stay zero.
    const size_t n = size_t(std::ceil(width_ * kPhases)) + 2;
    table_.assign(n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        double t = double(i) / kPhases;
        if (t >= width_) break;
        double x = cutoff * t;
        double sinc = x == 0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
        // Blackman window over the kernel's width.
        double u = 0.5 + 0.5 * t / width_;
        double w = 0.42 - 0.5 * std::cos(2 * kPi * u) + 0.08 * std::cos(4 * kPi * u);
        table_[i] = float(cutoff * sinc * w);
    }
}

double Resampler::kernel(double t) const {
    t = std::fabs(t) * kPhases;
    size_t i = size_t(t);
    if (i + 1 >= table_.size()) return 0;
    double f = t - double(i);
    return table_[i] + f * (table_[i + 1] - table_[i]);
}

size_t Resampler::pull(float* out, size_t frames, double step) {
    // Below the lower of the two Nyquist frequencies, with a little room.
    double cutoff = std::min(1.0, 1.0 / step) * 0.92;
    // Steering by 500 ppm moves the cutoff by under 0.0005, so it does not rebuild the table.
    if (std::fabs(cutoff - cutoff_) > 1e-3) set_cutoff(cutoff);
    const size_t have = in_.size() / 2;
    size_t made = 0;
    for (; made < frames; ++made) {
        const double p = pos_;
        const long lo = long(std::ceil(p - width_));
        const long hi = long(std::floor(p + width_));
        // pos_ stays on the unmade frame, and a later pull resumes there.
        if (hi >= long(have)) break;
        double l = 0, r = 0;
        for (long k = std::max(lo, 0L); k <= hi; ++k) {
            double h = kernel(p - double(k));
            l += h * in_[2 * size_t(k)];
            r += h * in_[2 * size_t(k) + 1];
        }
        out[2 * made] = float(l);
        out[2 * made + 1] = float(r);
        pos_ += step;
    }
    // Input that no output can reach again goes.
    const double keep_from = std::floor(pos_ - width_) - 1;
    if (keep_from > 65536) {
        const size_t drop = size_t(keep_from);
        in_.erase(in_.begin(), in_.begin() + ptrdiff_t(2 * drop));
        // Shifted with the data, so pos_ still names the same frame.
        pos_ -= double(drop);
    }
    return made;
}

}  // namespace web
