#include "platform/host/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace host {

namespace {

// The Kaiser window's transition, radians per input frame, for a stopband
// `a` dB down over `taps` taps.
double transition(double a, unsigned taps) {
    return (a - 7.95) / (2.285 * double(taps - 1));
}

double kaiser_beta(double a) {
    if (a > 50) return 0.1102 * (a - 8.7);
    if (a > 21) return 0.5842 * std::pow(a - 21, 0.4) + 0.07886 * (a - 21);
    return 0;
}

// The modified Bessel function I0, by its series (it converges fast for
// the window's arguments).
double bessel_i0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 64; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

typedef float v8 __attribute__((vector_size(32)));

// The helpers are inlined into the kernel: no call out of this file passes
// a vector, so the note about the ABI of 32-byte vectors without AVX does
// not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

__attribute__((always_inline)) inline v8 load8(const float* p) {
    v8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The lanes added in a fixed order, so that every build gives the same bits:
// the order in which reduce8 adds them.
__attribute__((always_inline)) inline float sum8(v8 v) {
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

// Lanes of x (0-7) and y (8-15) picked.
#if defined(__clang__)
#define FREQTIDE_SHUFFLE(x, y, ...) __builtin_shufflevector(x, y, __VA_ARGS__)
#else
typedef int v8i __attribute__((vector_size(32)));
#define FREQTIDE_SHUFFLE(x, y, ...) __builtin_shuffle(x, y, v8i{__VA_ARGS__})
#endif

// The sums of eight accumulators' lanes (each as sum8 adds them) in one
// vector: a quarter of the shuffles of eight sums one by one. Each step
// adds lanes 2i and 2i + 1 of two vectors, interleaved by runs of lanes.
__attribute__((always_inline)) inline v8 reduce8(const v8* a) {
#define FREQTIDE_PAIRS1(x, y)                            \
    (FREQTIDE_SHUFFLE(x, y, 0, 8, 2, 10, 4, 12, 6, 14) + \
     FREQTIDE_SHUFFLE(x, y, 1, 9, 3, 11, 5, 13, 7, 15))
#define FREQTIDE_PAIRS2(x, y)                           \
    (FREQTIDE_SHUFFLE(x, y, 0, 1, 8, 9, 4, 5, 12, 13) + \
     FREQTIDE_SHUFFLE(x, y, 2, 3, 10, 11, 6, 7, 14, 15))
#define FREQTIDE_PAIRS3(x, y)                           \
    (FREQTIDE_SHUFFLE(x, y, 0, 1, 2, 3, 8, 9, 10, 11) + \
     FREQTIDE_SHUFFLE(x, y, 4, 5, 6, 7, 12, 13, 14, 15))
    const v8 t01 = FREQTIDE_PAIRS1(a[0], a[1]), t23 = FREQTIDE_PAIRS1(a[2], a[3]);
    const v8 t45 = FREQTIDE_PAIRS1(a[4], a[5]), t67 = FREQTIDE_PAIRS1(a[6], a[7]);
    const v8 u0 = FREQTIDE_PAIRS2(t01, t23), u4 = FREQTIDE_PAIRS2(t45, t67);
    return FREQTIDE_PAIRS3(u0, u4);
#undef FREQTIDE_PAIRS1
#undef FREQTIDE_PAIRS2
#undef FREQTIDE_PAIRS3
}

struct Kernel {
    const float* table;
    unsigned taps;
    unsigned phase_bits;
    bool interpolate;
    unsigned channels;
    const float* left;
    const float* right;
};

// The accumulators of the output frame at `p`: its taps times the input,
// lane by lane (a channel each). `kTaps`: the taps when known here (the
// loop unrolled), 0 for k.taps.
template <bool kInterpolate, unsigned kChannels, unsigned kTaps>
__attribute__((always_inline)) inline void taps_at(const Kernel& k, uint64_t p, v8* a, v8* b) {
    const unsigned taps = kTaps ? kTaps : k.taps;
    const unsigned shift = 32 - k.phase_bits;
    const size_t first = size_t(p >> 32) - (taps / 2 - 1);
    const float* x = k.left + first;
    const float* y = kChannels == 2 ? k.right + first : nullptr;
    v8 sa = {}, sb = {};
    if (!kInterpolate) {
        const uint64_t phase = ((p & 0xffffffffu) + (uint64_t(1) << (shift - 1))) >> shift;
        const float* c = k.table + phase * taps;
        for (unsigned t = 0; t < taps; t += 8) {
            const v8 ct = load8(c + t);
            sa += load8(x + t) * ct;
            if (kChannels == 2) sb += load8(y + t) * ct;
        }
    } else {
        const uint32_t frac = uint32_t(p);
        const float* c = k.table + size_t(frac >> shift) * 2 * taps;
        const float w =
            float(frac & ((uint32_t(1) << shift) - 1)) * (1.0f / float(uint64_t(1) << shift));
        for (unsigned t = 0; t < taps; t += 8) {
            const v8 ct = load8(c + t) + w * load8(c + taps + t);
            sa += load8(x + t) * ct;
            if (kChannels == 2) sb += load8(y + t) * ct;
        }
    }
    *a = sa;
    if (kChannels == 2) *b = sb;
}

template <bool kInterpolate, unsigned kChannels, unsigned kTaps>
__attribute__((always_inline)) inline size_t run_with(const Kernel& k, uint64_t* pos, uint64_t step,
                                                      uint64_t limit, float* out, size_t room) {
    uint64_t p = *pos;
    size_t n = 0;
    // Eight frames at a time while eight fit, then one by one.
    while (n + 8 <= room && ((p + 7 * step) >> 32) < limit) {
        v8 a[8], b[8];
        for (int j = 0; j < 8; ++j, p += step)
            taps_at<kInterpolate, kChannels, kTaps>(k, p, &a[j], &b[j]);
        const v8 ra = reduce8(a);
        if (kChannels == 1) {
            std::memcpy(out + n, &ra, sizeof ra);
        } else {
            const v8 rb = reduce8(b);
            for (int j = 0; j < 8; ++j) {
                out[2 * (n + j)] = ra[j];
                out[2 * (n + j) + 1] = rb[j];
            }
        }
        n += 8;
    }
    for (; n < room && (p >> 32) < limit; ++n, p += step) {
        v8 a, b;
        taps_at<kInterpolate, kChannels, kTaps>(k, p, &a, &b);
        if (kChannels == 1) {
            out[n] = sum8(a);
        } else {
            out[2 * n] = sum8(a);
            out[2 * n + 1] = sum8(b);
        }
    }
    *pos = p;
    return n;
}

// Output frames while the centre tap is before `limit`. Plain vector
// arithmetic, no fused multiply-add: the AVX2 build gives the same bits as
// the SSE2 one, only in fewer instructions.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
size_t
run_kernel(const Kernel& k, uint64_t* pos, uint64_t step, uint64_t limit, float* out, size_t room) {
    // The cards' own qualities at a ratio of 1 or up, unrolled.
    if (k.interpolate) {
        if (k.taps == 56)
            return k.channels == 1 ? run_with<true, 1, 56>(k, pos, step, limit, out, room)
                                   : run_with<true, 2, 56>(k, pos, step, limit, out, room);
        return k.channels == 1 ? run_with<true, 1, 0>(k, pos, step, limit, out, room)
                               : run_with<true, 2, 0>(k, pos, step, limit, out, room);
    }
    if (k.taps == 24)
        return k.channels == 1 ? run_with<false, 1, 24>(k, pos, step, limit, out, room)
                               : run_with<false, 2, 24>(k, pos, step, limit, out, room);
    return k.channels == 1 ? run_with<false, 1, 0>(k, pos, step, limit, out, room)
                           : run_with<false, 2, 0>(k, pos, step, limit, out, room);
}

// Input frames taken at a time: the history grows by no more than this
// beyond what the output needs.
constexpr size_t kTake = 1024;
// The history is moved back to its start once this much is behind the taps,
// keeping kBehind frames behind them.
constexpr size_t kKeep = 8192;
constexpr size_t kBehind = 1024;

}  // namespace

double ResamplerQuality::passband() const {
    // The window's nominal edge; the last tenth below it has a ripple above
    // the stopband's.
    return 0.9 * (1 - transition(attenuation_db, taps) / M_PI);
}

ResamplerQuality quality_for_bits(int bits) {
    // 8 bits: 60 dB, 24 taps (passband 0.62 of the half rate), the nearest
    // of 2048 phases (a time error of at most 1/4096 of a frame: 66 dB
    // below a full-scale tone at the passband's edge, more below it).
    // 16 bits: 108 dB, 56 taps (passband 0.67), 512 phases interpolated.
    if (bits <= 8) return {60.0, 24, 2048, false};
    return {108.0, 56, 512, true};
}

Resampler::Resampler(unsigned channels, ResamplerQuality quality, double in_per_out)
    : channels_(channels == 1 ? 1 : 2), quality_(quality) {
    set_ratio(in_per_out);
    // Silence before the first frame, so that the first output frame is at
    // the first input frame.
    for (unsigned c = 0; c < channels_; ++c) hist_[c].assign(taps_ / 2 - 1, 0.0f);
    pos_ = uint64_t(taps_ / 2 - 1) << 32;
}

void Resampler::set_ratio(double in_per_out) {
    ratio_ = in_per_out;
    step_ = uint64_t(std::llround(in_per_out * 4294967296.0));
    // The table is made for a cut-off a little below the rate asked for and
    // kept while the rate stays within 1 % above that: a device's drift and
    // the queue's trim never make it again, and the stopband never moves
    // above the lower rate's half.
    const double scale = std::min(1.0, 1.0 / in_per_out);
    if (!table_.empty() && scale >= scale_ && scale <= scale_ * 1.01) return;
    scale_ = scale < 1 ? scale * 0.995 : 1.0;
    const unsigned old_taps = taps_;
    taps_ = (unsigned(std::ceil(double(quality_.taps) / scale_)) + 7) / 8 * 8;
    make_table();
    // More taps reach further back: silence before what is kept (the
    // sound there once it has been kept, see process).
    if (!hist_[0].empty() && taps_ > old_taps) {
        const size_t more = taps_ / 2 - old_taps / 2;
        for (unsigned c = 0; c < channels_; ++c) hist_[c].insert(hist_[c].begin(), more, 0.0f);
        pos_ += uint64_t(more) << 32;
        real_end_ += more;
    }
}

void Resampler::make_table() {
    phase_bits_ = 0;
    while ((1u << phase_bits_) < quality_.phases) ++phase_bits_;
    const unsigned phases = 1u << phase_bits_;
    const double half = double(taps_) / 2;
    const double cutoff =
        scale_ * (0.5 - transition(quality_.attenuation_db, quality_.taps) / (4 * M_PI));
    const double beta = kaiser_beta(quality_.attenuation_db);
    const double norm = bessel_i0(beta);
    std::vector<double> rows(size_t(phases + 1) * taps_);
    for (unsigned p = 0; p <= phases; ++p) {
        double* row = rows.data() + size_t(p) * taps_;
        double sum = 0;
        for (unsigned k = 0; k < taps_; ++k) {
            const double x = double(k) - (half - 1) - double(p) / phases;
            const double r = x / half;
            const double w = r * r < 1 ? bessel_i0(beta * std::sqrt(1 - r * r)) / norm : 0;
            const double arg = 2 * cutoff * x;
            const double sinc = arg == 0 ? 1 : std::sin(M_PI * arg) / (M_PI * arg);
            row[k] = 2 * cutoff * sinc * w;
            sum += row[k];
        }
        // Each phase passes a constant exactly.
        for (unsigned k = 0; k < taps_; ++k) row[k] /= sum;
    }
    if (quality_.interpolate) {
        table_.assign(size_t(phases) * 2 * taps_, 0.0f);
        for (unsigned p = 0; p < phases; ++p)
            for (unsigned k = 0; k < taps_; ++k) {
                const double a = rows[size_t(p) * taps_ + k], b = rows[size_t(p + 1) * taps_ + k];
                table_[size_t(p) * 2 * taps_ + k] = float(a);
                table_[size_t(p) * 2 * taps_ + taps_ + k] = float(b - a);
            }
    } else {
        table_.assign(rows.begin(), rows.end());
    }
}

size_t Resampler::run(float* out, size_t room, uint64_t end) {
    const size_t size = hist_[0].size();
    const size_t ahead = taps_ / 2;
    const uint64_t limit = std::min<uint64_t>(size > ahead ? size - ahead : 0, end);
    const Kernel k{table_.data(),
                   taps_,
                   phase_bits_,
                   quality_.interpolate,
                   channels_,
                   hist_[0].data(),
                   channels_ == 2 ? hist_[1].data() : nullptr};
    return run_kernel(k, &pos_, step_, limit, out, room);
}

size_t Resampler::process(const float* in, size_t frames, size_t* used, float* out, size_t room) {
    if (used) *used = 0;
    size_t made = 0;
    if (!in) {
        if (!flushing_) {
            flushing_ = true;
            real_end_ = hist_[0].size();
            for (unsigned c = 0; c < channels_; ++c) hist_[c].resize(real_end_ + taps_ / 2, 0.0f);
        }
        made = run(out, room, real_end_);
    } else {
        size_t taken = 0;
        for (;;) {
            made += run(out + made * channels_, room - made, UINT64_MAX);
            if (made == room || taken == frames) break;
            // Only what the frames still to make reach: what it holds
            // beyond that is the taps' half, as little as a restart drops.
            const uint64_t last = (pos_ + uint64_t(room - made - 1) * step_) >> 32;
            const size_t need = size_t(last) + taps_ / 2 + 1 - hist_[0].size();
            const size_t n = std::min({kTake, frames - taken, need});
            const float* from = in + taken * channels_;
            if (channels_ == 1) {
                hist_[0].insert(hist_[0].end(), from, from + n);
            } else {
                const size_t at = hist_[0].size();
                hist_[0].resize(at + n);
                hist_[1].resize(at + n);
                for (size_t i = 0; i < n; ++i) {
                    hist_[0][at + i] = from[2 * i];
                    hist_[1][at + i] = from[2 * i + 1];
                }
            }
            taken += n;
        }
        if (used) *used = taken;
    }
    // What the taps can no longer reach goes, but for kBehind frames: a
    // table with more taps (a lower output rate) reaches back into them.
    const size_t first = size_t(pos_ >> 32) - (taps_ / 2 - 1);
    if (first > kKeep + kBehind) {
        const size_t gone = first - kBehind;
        for (unsigned c = 0; c < channels_; ++c)
            hist_[c].erase(hist_[c].begin(), hist_[c].begin() + ptrdiff_t(gone));
        pos_ -= uint64_t(gone) << 32;
        real_end_ -= std::min<uint64_t>(real_end_, gone);
    }
    return made;
}

double Resampler::held() const {
    const double ahead = double(taps_) / 2;
    const double last = double(hist_[0].size()) - ahead;  // the centre tap's bound
    const double at = double(pos_) / 4294967296.0;
    return last > at ? std::ceil((last - at) / ratio_) : 0.0;
}

}  // namespace host
