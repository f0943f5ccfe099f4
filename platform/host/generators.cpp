#include "platform/host/generators.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/host/audio_sources.h"

namespace host {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
// Adds to n samples of `out` the sinusoid of four phasors a sample apart,
// four samples a step, each phasor rotated by (c4r, c4i), four samples'
// angle. Built for AVX2 as well, the four phasors in one register: the same
// IEEE double arithmetic either way (no fused multiply-add), so the same
// samples.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
#define PHASOR_TARGETS __attribute__((target_clones("avx2", "default")))
#else
#define PHASOR_TARGETS
#endif
PHASOR_TARGETS void add_phasors(const double* re4, const double* im4, double c4r, double c4i,
                                float* out, size_t n) {
    using Doubles4 = double __attribute__((vector_size(32)));
    using Floats4 = float __attribute__((vector_size(16)));
    Doubles4 re, im;
    std::memcpy(&re, re4, sizeof re);
    std::memcpy(&im, im4, sizeof im);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Floats4 o;
        std::memcpy(&o, out + i, sizeof o);
        o += __builtin_convertvector(im, Floats4);
        std::memcpy(out + i, &o, sizeof o);
        const Doubles4 nr = re * c4r - im * c4i;
        im = re * c4i + im * c4r;
        re = nr;
    }
    for (int k = 0; i < n; ++i, ++k) out[i] += float(im[k]);
}

// Four phasors a sample apart and the rotation that moves each of them on by
// four samples: the next samples of one sinusoid.
struct Phasors {
    double re[4], im[4];
    double c4r, c4i;

    // Adds the sinusoid to n samples of `out`.
    void add_to(float* out, size_t n) const { add_phasors(re, im, c4r, c4i, out, n); }
};

// The samples of four whole chunks at once, each chunk's sinusoid into its
// own `out[c]` (kChunk samples, what add_to() leaves in a chunk of zeros:
// 0 + the sample, the same operations). The four rotations do not wait on
// each other, so the processor overlaps them; one chunk alone waits on
// every rotation before the next.
PHASOR_TARGETS void set_four_chunks(const Phasors* p, float* const* out) {
    using Doubles4 = double __attribute__((vector_size(32)));
    using Floats4 = float __attribute__((vector_size(16)));
    constexpr int kChains = 4;
    Doubles4 re[kChains], im[kChains];
    double cr[kChains], ci[kChains];
    for (int c = 0; c < kChains; ++c) {
        std::memcpy(&re[c], p[c].re, sizeof re[c]);
        std::memcpy(&im[c], p[c].im, sizeof im[c]);
        cr[c] = p[c].c4r;
        ci[c] = p[c].c4i;
    }
    const Floats4 zero = {};
    for (size_t i = 0; i < kChunk; i += 4) {
        // Unrolled, the phasors stay in registers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 4
#elif defined(__clang__)
#pragma unroll
#endif
        for (int c = 0; c < kChains; ++c) {
            const Floats4 o = zero + __builtin_convertvector(im[c], Floats4);
            std::memcpy(out[c] + i, &o, sizeof o);
            const Doubles4 nr = re[c] * cr[c] - im[c] * ci[c];
            im[c] = re[c] * ci[c] + im[c] * cr[c];
            re[c] = nr;
        }
    }
}

// A sinusoid whose phase (in cycles) carries across chunks and rate changes.
// Samples come from rotating phasors, four of them a sample apart, so that
// the rotations do not wait on each other.
struct Oscillator {
    double phase = 0;  // [0, 1)

    // Adds `amp` times the sinusoid at `hz` to n samples of `out`.
    void add(float* out, size_t n, double hz, double rate, double amp) {
        Phasors p;
        if (start(p, n, hz, rate, amp)) p.add_to(out, n);
    }
    // Sets `p` to the next n samples of `amp` times the sinusoid at `hz` and
    // moves the phase past them, as add() does; false when the band leaves
    // nothing of the tone (p is then not set).
    bool start(Phasors& p, size_t n, double hz, double rate, double amp) {
        double g = amp * band_gain(hz, rate);
        double step = hz / rate;
        const bool sounds = g > 0;
        if (sounds) {
            // A steady tone asks for the same rotation chunk after chunk.
            if (step != rotation_step_) {
                rotation_step_ = step;
                rotation_re_ = std::cos(kTwoPi * step);
                rotation_im_ = std::sin(kTwoPi * step);
            }
            const double cr = rotation_re_, ci = rotation_im_;
            p.re[0] = g * std::cos(kTwoPi * phase);
            p.im[0] = g * std::sin(kTwoPi * phase);
            for (int k = 1; k < 4; ++k) {
                p.re[k] = p.re[k - 1] * cr - p.im[k - 1] * ci;
                p.im[k] = p.re[k - 1] * ci + p.im[k - 1] * cr;
            }
            double c2r = cr * cr - ci * ci, c2i = 2 * cr * ci;
            p.c4r = c2r * c2r - c2i * c2i;
            p.c4i = 2 * c2r * c2i;
        }
        phase += step * double(n);
        phase -= std::floor(phase);
        return sounds;
    }
    // The phase after n samples, as add() leaves it.
    void advance(size_t n, double hz, double rate) {
        double step = hz / rate;
        phase += step * double(n);
        phase -= std::floor(phase);
    }

  private:
    double rotation_step_ = -1;  // no step is negative: nothing cached yet
    double rotation_re_ = 1, rotation_im_ = 0;
};

// A fixed-seed generator, so that a run repeats sample for sample.
struct Noise {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    // Uniform in [-1, 1).
    float next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        uint64_t v = state * 0x2545F4914F6CDD1Dull;
        // The top 53 bits k give (k - 2^52) / 2^52, rounded once to float:
        // the integer k - 2^52 converts to the nearest float, and the scaling
        // by a power of two is exact.
        return float(int64_t(v >> 11) - (int64_t(1) << 52)) * 0x1p-52f;
    }
    // The state after n draws.
    void advance(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
        }
    }
};

// The demo renders each part in one pass over its samples, four at a time,
// every oscillator's phasors moving on beside the others': their rotations
// are independent, so the processor overlaps them, and the noise draws (a
// serial chain of integer steps) overlap the arithmetic too. Each sample
// adds up its terms one after the other in the order the parts are listed
// in, and each oscillator runs the rotations of Phasors::add_to(): the
// samples are those of the parts added into buffers one by one. Processors
// with AVX2 rotate the four phasors in one vector of four doubles, others
// in two of two: the same IEEE double arithmetic either way (no fused
// multiply-add), so the same samples. (Written for one width, the pass is
// several times slower in the other: the compiler splits a vector of four
// doubles element by element without AVX, and with AVX2 makes slow code of
// two halves.)
#if defined(__GNUC__)
#define DEMO_INLINE inline __attribute__((always_inline))
#else
#define DEMO_INLINE inline
#endif

using Doubles4 = double __attribute__((vector_size(32)));
using Doubles2 = double __attribute__((vector_size(16)));
using Floats4 = float __attribute__((vector_size(16)));

// The next four samples of `p` as floats; its phasors move on by four.
struct FourLanes {
    static DEMO_INLINE Floats4 next_four(Phasors& p) {
        Doubles4 re, im;
        std::memcpy(&re, p.re, sizeof re);
        std::memcpy(&im, p.im, sizeof im);
        const Floats4 out = __builtin_convertvector(im, Floats4);
        const Doubles4 nr = re * p.c4r - im * p.c4i;
        im = re * p.c4i + im * p.c4r;
        std::memcpy(p.re, &nr, sizeof nr);
        std::memcpy(p.im, &im, sizeof im);
        return out;
    }
};
struct TwoLanes {
    static DEMO_INLINE Floats4 next_four(Phasors& p) {
        Doubles2 re[2], im[2];
        std::memcpy(re, p.re, sizeof re);
        std::memcpy(im, p.im, sizeof im);
        const Floats4 out = {float(im[0][0]), float(im[0][1]), float(im[1][0]), float(im[1][1])};
        for (int h = 0; h < 2; ++h) {
            const Doubles2 nr = re[h] * p.c4r - im[h] * p.c4i;
            im[h] = re[h] * p.c4i + im[h] * p.c4r;
            re[h] = nr;
        }
        std::memcpy(p.re, re, sizeof re);
        std::memcpy(p.im, im, sizeof im);
        return out;
    }
};

// A part of the demo as its oscillators left it to be rendered: only those
// that sound, in the order they add up on each side.
struct DemoPart {
    static constexpr size_t kMaxSamples = 64;
    static constexpr int kHarmonics = 10;
    Phasors steady[2][2];  // [side][line]
    int steady_count[2] = {0, 0};
    Phasors dash;
    bool dash_sounds = false;
    Phasors sweep[2];  // [side]
    bool sweep_sounds[2] = {false, false};
    Phasors harmonic[kHarmonics];
    int harmonics = 0;
    float burst = 0;
    bool burst_left = false;
};

// The noise of each sample of a part.
struct DemoNoise {
    alignas(16) float floor_l[DemoPart::kMaxSamples], floor_r[DemoPart::kMaxSamples],
        bursts[DemoPart::kMaxSamples];

    // The draws for sample k in the order they are used (the floor left, the
    // floor right, the burst); none past n, whose places are 0.
    DEMO_INLINE void draw(Noise& gen, size_t k, size_t n) {
        if (k < n) {
            floor_l[k] = gen.next();
            floor_r[k] = gen.next();
            bursts[k] = gen.next();
        } else {
            floor_l[k] = floor_r[k] = bursts[k] = 0;
        }
    }
};

// n samples (at most DemoPart::kMaxSamples) of the part into `left` and
// `right`, or their mean into `left` alone when `right` is null; 3n draws
// of `noise`.
template <class Lanes>
DEMO_INLINE void render_part(DemoPart& part, Noise& noise, float* left, float* right, size_t n) {
    // The noise of the next four samples is drawn while these four are
    // rendered, a sample's draws beside every few rotations: the draws wait
    // only on each other, the rotations on nothing of theirs, and what is
    // read back was stored a step before.
    DemoNoise drawn;
    Noise gen = noise;
    for (size_t k = 0; k < 4; ++k) drawn.draw(gen, k, n);
    for (size_t i = 0; i < n; i += 4) {
        const bool more = i + 4 < n;
        if (more) drawn.draw(gen, i + 4, n);
        Floats4 dash = {};
        if (part.dash_sounds) dash += Lanes::next_four(part.dash);
        Floats4 side[2];
        for (int s = 0; s < 2; ++s) {
            if (more) drawn.draw(gen, i + 5 + size_t(s), n);
            Floats4 acc = {};
            for (int k = 0; k < part.steady_count[s]; ++k)
                acc += Lanes::next_four(part.steady[s][k]);
            acc += dash;
            if (part.sweep_sounds[s]) acc += Lanes::next_four(part.sweep[s]);
            side[s] = acc;
        }
        Floats4 voice = {};
        const int half = std::min(part.harmonics, DemoPart::kHarmonics / 2);
        for (int h = 0; h < half; ++h) voice += Lanes::next_four(part.harmonic[h]);
        if (more) drawn.draw(gen, i + 7, n);
        for (int h = half; h < part.harmonics; ++h) voice += Lanes::next_four(part.harmonic[h]);
        Floats4 floor_l, floor_r, bursts;
        std::memcpy(&floor_l, drawn.floor_l + i, sizeof floor_l);
        std::memcpy(&floor_r, drawn.floor_r + i, sizeof floor_r);
        std::memcpy(&bursts, drawn.bursts + i, sizeof bursts);
        side[0] += voice + 0.003f * floor_l;
        side[1] += voice + 0.003f * floor_r;
        side[part.burst_left ? 0 : 1] += part.burst * bursts;
        // A short last step renders four samples all the same and keeps
        // those of the part.
        const size_t m = std::min<size_t>(4, n - i);
        if (right) {
            std::memcpy(left + i, &side[0], m * sizeof(float));
            std::memcpy(right + i, &side[1], m * sizeof(float));
        } else {
            const Floats4 mean = 0.5f * (side[0] + side[1]);
            std::memcpy(left + i, &mean, m * sizeof(float));
        }
    }
    noise = gen;
}

#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
__attribute__((target("avx2"))) void render_demo_part_avx2(DemoPart& part, Noise& noise,
                                                           float* left, float* right, size_t n) {
    render_part<FourLanes>(part, noise, left, right, n);
}
void render_demo_part(DemoPart& part, Noise& noise, float* left, float* right, size_t n) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        render_demo_part_avx2(part, noise, left, right, n);
    } else {
        render_part<TwoLanes>(part, noise, left, right, n);
    }
}
#else
void render_demo_part(DemoPart& part, Noise& noise, float* left, float* right, size_t n) {
    render_part<TwoLanes>(part, noise, left, right, n);
}
#endif

class Silence : public MonoSource {
  public:
    void mono(float* out, size_t n, double) override { std::fill(out, out + n, 0.0f); }
    void skip(size_t, int, double) override {}
};

class Tone : public MonoSource {
  public:
    Tone(double hz, double level) : hz_(hz), level_(level) {}
    // The chunks of a long mono read four at a time: each chunk starts from
    // the phase its predecessor left, as mono() chunk by chunk does, and so
    // gives the same samples.
    void read(float* out, size_t frames, int channels, double rate) override {
        if (channels == 1) {
            while (frames >= 4 * kChunk) {
                Phasors p[4];
                bool sounds = true;
                for (auto& chunk : p)
                    sounds = osc_.start(chunk, kChunk, hz_, rate, level_) && sounds;
                float* const chunks[4] = {out, out + kChunk, out + 2 * kChunk, out + 3 * kChunk};
                if (sounds) {
                    set_four_chunks(p, chunks);
                } else {
                    std::fill(out, out + 4 * kChunk, 0.0f);
                }
                out += 4 * kChunk;
                frames -= 4 * kChunk;
            }
        }
        MonoSource::read(out, frames, channels, rate);
    }
    void mono(float* out, size_t n, double rate) override {
        std::fill(out, out + n, 0.0f);
        osc_.add(out, n, hz_, rate, level_);
    }
    // The phase moved on chunk by chunk, as reads move it; no sample made.
    void skip(size_t frames, int /*channels*/, double rate) override {
        while (frames > 0) {
            const size_t n = std::min(frames, kChunk);
            osc_.advance(n, hz_, rate);
            frames -= n;
        }
    }

  private:
    double hz_, level_;
    Oscillator osc_;
};

// A logarithmic sweep (the same number of octaves each second) from hz1 to
// hz2 in `seconds`, then again from hz1.
class Sweep : public MonoSource {
  public:
    Sweep(double hz1, double hz2, double seconds, double level)
        : hz1_(hz1), ratio_(hz2 / hz1), seconds_(seconds), level_(level) {}
    void mono(float* out, size_t n, double rate) override {
        std::fill(out, out + n, 0.0f);
        walk(n, rate,
             [&](size_t done, size_t m, double hz) { osc_.add(out + done, m, hz, rate, level_); });
    }
    // The same chunks and sub-chunks as reads, the phase and time moved on
    // as they move them; no sample made.
    void skip(size_t frames, int /*channels*/, double rate) override {
        while (frames > 0) {
            const size_t n = std::min(frames, kChunk);
            walk(n, rate, [&](size_t, size_t m, double hz) { osc_.advance(m, hz, rate); });
            frames -= n;
        }
    }

  private:
    // Sub-chunks of 16 samples at the frequency of their middle.
    template <class Each>
    void walk(size_t n, double rate, Each each) {
        for (size_t done = 0; done < n;) {
            size_t m = std::min<size_t>(16, n - done);
            double mid = t_ + 0.5 * double(m) / rate;
            double hz = hz1_ * std::pow(ratio_, std::fmod(mid, seconds_) / seconds_);
            each(done, m, hz);
            t_ += double(m) / rate;
            if (t_ >= seconds_) t_ = std::fmod(t_, seconds_);
            done += m;
        }
    }

    double hz1_, ratio_, seconds_, level_;
    double t_ = 0;
    Oscillator osc_;
};

class WhiteNoise : public MonoSource {
  public:
    explicit WhiteNoise(double level) : level_(level) {}
    void mono(float* out, size_t n, double) override {
        for (size_t i = 0; i < n; ++i) out[i] = float(level_) * noise_.next();
    }

  private:
    double level_;
    Noise noise_;
};

// The demo: what a waterfall can show without sound hardware.
//  - steady lines: 1 kHz on both sides, 5 kHz on the left, 7.5 kHz on the
//    right;
//  - a dashed line: 2.5 kHz keyed on and off four times a second;
//  - a logarithmic sweep 100 Hz -> 16 kHz every 8 s, upwards on the left
//    and downwards on the right (a cross in a mono picture);
//  - a harmonic voice: ten harmonics falling off as 1/n over a fundamental
//    that drifts between 140 and 280 Hz in 12 s, with a 5.5 Hz vibrato;
//  - a quiet noise floor and a burst of noise every 5 s that dies away,
//    on alternate sides.
class Demo : public Source {
  public:
    void render(float* left, float* right, size_t n, double rate) override {
        // Its parts change their frequencies and levels every 64 samples.
        for (size_t done = 0; done < n; done += kPart) {
            size_t m = std::min(kPart, n - done);
            part(left + done, right ? right + done : nullptr, m, rate);
        }
    }
    // The same chunks and parts as a read, each moving on what part()
    // moves on; no sample is made.
    void skip(size_t frames, int /*channels*/, double rate) override {
        while (frames > 0) {
            const size_t n = std::min(frames, kChunk);
            for (size_t done = 0; done < n; done += kPart) pass(std::min(kPart, n - done), rate);
            frames -= n;
        }
    }

  private:
    static constexpr size_t kPart = DemoPart::kMaxSamples;

    // fmod(x, 1) for x >= 0: the fraction is exact either way.
    static double fraction(double x) { return x - std::floor(x); }

    void part(float* left, float* right, size_t n, double rate) {
        double t = t_;
        double dt = double(n) / rate;
        double mid = t + 0.5 * dt;
        DemoPart p;

        // Steady lines: 1 kHz and 5 kHz on the left, 1 kHz and 7.5 kHz on
        // the right.
        const double steady_hz[4] = {1000, 5000, 1000, 7500};
        const double steady_amp[4] = {0.05, 0.04, 0.05, 0.04};
        for (int k = 0; k < 4; ++k) {
            int& count = p.steady_count[k / 2];
            if (steady_[k].start(p.steady[k / 2][count], n, steady_hz[k], rate, steady_amp[k]))
                ++count;
        }
        // Keyed with soft 20 ms edges, so the dashes do not click.
        double key_t = std::fmod(mid, 0.25);
        double key = std::clamp(std::min(key_t, 0.125 - key_t) / 0.02, 0.0, 1.0);
        p.dash_sounds = dashed_.start(p.dash, n, 2500, rate, 0.05 * key * key * (3 - 2 * key));

        double s = std::fmod(mid, 8.0) / 8.0;
        p.sweep_sounds[0] = up_.start(p.sweep[0], n, 100 * std::pow(160.0, s), rate, 0.2);
        p.sweep_sounds[1] = down_.start(p.sweep[1], n, 16000 * std::pow(1 / 160.0, s), rate, 0.2);

        double f0 = 140 * std::pow(2.0, 0.5 + 0.5 * std::sin(kTwoPi * mid / 12)) *
                    (1 + 0.01 * std::sin(kTwoPi * 5.5 * mid));
        for (int h = 1; h <= DemoPart::kHarmonics; ++h) {
            // Each harmonic starts at h times the fundamental's phase, so the
            // voice keeps its shape.
            harmonic_.phase = fraction(voice_phase_ * h);
            if (harmonic_.start(p.harmonic[p.harmonics], n, f0 * h, rate, 0.1 / h)) ++p.harmonics;
        }
        voice_phase_ = fraction(voice_phase_ + f0 * dt);

        double burst_t = std::fmod(mid, 5.0);
        p.burst_left = int(std::floor(mid / 5.0)) % 2 == 0;
        p.burst = float(burst_t < 0.6 ? 0.12 * std::exp(-6 * burst_t) : 0.0);
        t_ = t + dt;

        render_demo_part(p, noise_, left, right, n);
    }

    // What part() does to the state, in the same arithmetic. The voice's
    // harmonics need nothing: each part sets their phase before use.
    void pass(size_t n, double rate) {
        double t = t_;
        double dt = double(n) / rate;
        double mid = t + 0.5 * dt;
        steady_[0].advance(n, 1000, rate);
        steady_[1].advance(n, 5000, rate);
        steady_[2].advance(n, 1000, rate);
        steady_[3].advance(n, 7500, rate);
        dashed_.advance(n, 2500, rate);
        double s = std::fmod(mid, 8.0) / 8.0;
        up_.advance(n, 100 * std::pow(160.0, s), rate);
        down_.advance(n, 16000 * std::pow(1 / 160.0, s), rate);
        double f0 = 140 * std::pow(2.0, 0.5 + 0.5 * std::sin(kTwoPi * mid / 12)) *
                    (1 + 0.01 * std::sin(kTwoPi * 5.5 * mid));
        voice_phase_ = fraction(voice_phase_ + f0 * dt);
        noise_.advance(3 * n);
        t_ = t + dt;
    }

    double t_ = 0;
    Oscillator steady_[4], dashed_, up_, down_, harmonic_;
    double voice_phase_ = 0;
    Noise noise_;
};

}  // namespace

std::unique_ptr<Source> make_generator(const SourceSpec& s) {
    using K = SourceSpec::Kind;
    switch (s.kind) {
        case K::Tone:
            return std::make_unique<Tone>(s.hz1, s.level);
        case K::Sweep:
            return std::make_unique<Sweep>(s.hz1, s.hz2, s.seconds, s.level);
        case K::Noise:
            return std::make_unique<WhiteNoise>(s.level);
        case K::Silence:
            return std::make_unique<Silence>();
        case K::Demo:
            return std::make_unique<Demo>();
        default:
            return nullptr;
    }
}

double band_gain(double hz, double rate) {
    double f = hz / rate;
    if (f <= 0.48) return 1.0;
    if (f >= 0.5) return 0.0;
    return (0.5 - f) / 0.02;
}

}  // namespace host
