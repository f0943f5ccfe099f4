#include "platform/host/audio_sources.h"

#ifndef __EMSCRIPTEN__
#include <SDL.h>
#include <sndfile.h>
#include <soxr.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/host/file_frames.h"
#include "platform/host/pipewire_sinks.h"

namespace host {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
// Frames rendered at a time; oscillators resynchronise their phasors from
// an exact phase at each chunk, so that nothing drifts.
constexpr size_t kChunk = 256;

// A source renders one chunk either as a single channel (`right` null: what
// a mono card hears) or as left and right.
class Source : public pc::AudioInput {
  public:
    void read(float* out, size_t frames, int channels, double rate) override {
        float l[kChunk], r[kChunk];
        while (frames > 0) {
            size_t n = std::min(frames, kChunk);
            if (channels == 1) {
                render(out, nullptr, n, rate);
                out += n;
            } else {
                render(l, r, n, rate);
                for (size_t i = 0; i < n; ++i) {
                    out[0] = l[i];
                    out[1] = r[i];
                    for (int c = 2; c < channels; ++c) out[c] = 0;
                    out += channels;
                }
            }
            frames -= n;
        }
    }
    virtual void render(float* left, float* right, size_t n, double rate) = 0;
};

// A mono signal: both sides hear the same.
class MonoSource : public Source {
  public:
    void render(float* left, float* right, size_t n, double rate) override {
        mono(left, n, rate);
        if (right) std::copy(left, left + n, right);
    }
    virtual void mono(float* out, size_t n, double rate) = 0;
};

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

// Two sources, one for each side.
class Pair : public Source {
  public:
    Pair(std::unique_ptr<Source> l, std::unique_ptr<Source> r)
        : left_(std::move(l)), right_(std::move(r)) {}
    void render(float* left, float* right, size_t n, double rate) override {
        float r[kChunk];
        left_->render(left, nullptr, n, rate);
        right_->render(r, nullptr, n, rate);
        if (right) {
            std::copy(r, r + n, right);
        } else {
            for (size_t i = 0; i < n; ++i) left[i] = 0.5f * (left[i] + r[i]);
        }
    }

    void attach(const pc::Machine& m) override {
        left_->attach(m);
        right_->attach(m);
    }
    bool has_end() const override { return left_->has_end() || right_->has_end(); }
    bool keeps_own_pace() const override {
        return left_->keeps_own_pace() || right_->keeps_own_pace();
    }
    // Both sides that have an end have reached it.
    bool ended() const override {
        return has_end() && (!left_->has_end() || left_->ended()) &&
               (!right_->has_end() || right_->ended());
    }

  private:
    std::unique_ptr<Source> left_, right_;
};

#ifndef __EMSCRIPTEN__
// A sound file, resampled to the card's rate. Two channels feed left and
// right, one feeds both (more than two: the first two). After its end the
// card hears silence.
class FileSource : public Source {
  public:
    // Opened once, so that a stream (a FIFO, a pipe, "-" for standard input)
    // is read from its start; a FIFO that brings nothing for a while is
    // refused rather than waited for without end.
    static std::unique_ptr<FileSource> open(const std::string& path, ResampledFile::Mode mode,
                                            std::string* error) {
        std::unique_ptr<FileSource> f(new FileSource);
        const std::string what = path == "-" ? "standard input" : quoted(path);
        int fd = path == "-" ? ::fcntl(0, F_DUPFD_CLOEXEC, 3)
                             : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *error = "cannot read " + what + ": " + std::strerror(errno);
            return nullptr;
        }
        struct stat st;
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (!regular) {
            constexpr int kFirstBytesMs = 10000;
            struct pollfd p {
                fd, POLLIN, 0
            };
            int r;
            while ((r = ::poll(&p, 1, kFirstBytesMs)) < 0 && errno == EINTR) {
            }
            if (r <= 0) {
                ::close(fd);
                *error = "cannot read " + what + ": nothing arrived in 10 s";
                return nullptr;
            }
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // The decoders' own notes are not ours to print: standard error is
        // quiet while the file is opened, and the refusal is one line.
        SF_INFO info{};
        SNDFILE* file = nullptr;
        {
            QuietDecoder quiet;
            file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
        }
        if (!file) {
            *error = "cannot read " + what + ": " +
                     (regular ? "not a sound file that libsndfile decodes"
                              : "not a sound stream that libsndfile decodes (WAV, AU, raw "
                                "formats can be streamed; others need a file)");
            return nullptr;
        }
        if (info.channels < 1 || info.samplerate < 1) {
            sf_close(file);
            *error = "cannot read " + what + ": no audio in it";
            return nullptr;
        }
        // A stream is read in step with the card: a read ahead could wait
        // on a writer without end, and the run could not end.
        f->file_ = std::make_unique<ResampledFile>(
            file, info.channels, (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16,
            double(info.samplerate), regular ? mode : ResampledFile::Mode::InStep);
        f->stream_ = !regular;
        return f;
    }

    void render(float* left, float* right, size_t n, double rate) override {
        // A mono card hears the average of the sides: mixing before the
        // resampler halves its work.
        const unsigned channels = right ? 2 : 1;
        if (!ended_ && (rate != rate_ || channels != channels_)) {
            rate_ = rate;
            channels_ = channels;
            out_pos_ = out_len_ = 0;
            if (!file_->restart(rate, channels)) ended_ = true;
        }
        // Whole runs of what the resampler has made, then silence when it
        // has nothing more.
        size_t i = 0;
        while (i < n) {
            if (out_pos_ == out_len_) next_block();
            if (out_pos_ >= out_len_) {
                std::fill(left + i, left + n, 0.0f);
                if (right) std::fill(right + i, right + n, 0.0f);
                return;
            }
            const size_t run = std::min(n - i, out_len_ - out_pos_);
            const float* frames = out_ + channels_ * out_pos_;
            if (channels_ == 1) {  // a mono card: right is null
                std::copy(frames, frames + run, left + i);
            } else {
                for (size_t k = 0; k < run; ++k) left[i + k] = frames[2 * k];
                if (right)
                    for (size_t k = 0; k < run; ++k) right[i + k] = frames[2 * k + 1];
            }
            out_pos_ += run;
            i += run;
        }
    }

    bool has_end() const override { return true; }
    // A FIFO or a pipe brings the sound as its writer makes it.
    bool keeps_own_pace() const override { return stream_; }
    // Every frame the resampler made has gone to the card.
    bool ended() const override { return ended_ && out_pos_ >= out_len_; }

  private:
    FileSource() = default;

    void next_block() {
        out_pos_ = out_len_ = 0;
        if (ended_) return;
        out_ = file_->next(&out_len_);
        if (!out_) ended_ = true;
    }

    std::unique_ptr<ResampledFile> file_;
    bool stream_ = false;
    double rate_ = 0;
    unsigned channels_ = 0;
    const float* out_ = nullptr;  // the block the card is hearing
    size_t out_pos_ = 0, out_len_ = 0;
    bool ended_ = false;
};
#endif

std::vector<std::string>& run_notes() {
    static std::vector<std::string> notes;
    return notes;
}

#ifndef __EMSCRIPTEN__
void add_run_note(const std::string& note) {
    run_notes().push_back(note);
}

double host_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A host capture device. SDL's audio thread hands over each delivery in a
// callback, which notes the host time it came at: the estimate of the
// device's rate and the jitter buffer see the device's own rhythm, not the
// moments the card happens to pull.
class MicSource : public Source {
  public:
    // `monitor`: `name` is an output ("" the default one), and what it
    // plays is recorded.
    static std::unique_ptr<MicSource> open(std::string name, bool monitor, pc::ClockMode clock,
                                           std::string* error) {
        std::unique_ptr<MicSource> m(new MicSource);
        m->label_ = std::string(monitor ? "monitor" : "mic") + (name.empty() ? "" : ":" + name);
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_SetHint(SDL_HINT_AUDIO_INCLUDE_MONITORS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            *error = std::string("audio: ") + SDL_GetError();
            return nullptr;
        }
        m->audio_started_ = true;
        if (monitor) {
            if (name.empty()) {
                char* output = nullptr;
                SDL_AudioSpec spec{};
                if (SDL_GetDefaultAudioInfo(&output, &spec, 0) != 0 || !output) {
                    *error = std::string("cannot tell the default output: ") + SDL_GetError();
                    return nullptr;
                }
                name = output;
                SDL_free(output);
            }
            if (sdl_driver_is_pipewire()) {
                // PipeWire has no monitor devices: a stream records an
                // output when it asks for it by its node name.
                for (const PipeWireSink& sink : pipewire_sinks())
                    if (sink.description == name)
                        m->pipewire_props_ = pipewire_monitor_props(sink.node_name);
                if (m->pipewire_props_.empty()) {
                    *error = "PipeWire has no output \"" + name + "\"";
                    return nullptr;
                }
            }
            name = monitor_device(name);
        }
        m->name_ = name;
        m->realtime_ = clock == pc::ClockMode::Realtime;
        if (!m->open_device()) {
            *error = "cannot open capture device \"" + (name.empty() ? "default" : name) +
                     "\": " + SDL_GetError();
            return nullptr;
        }
        // A device (a sound server's stream) may take a while to deliver
        // its first sound: the run starts when it does, so that the card's
        // first block hears it. A monitor (or a source made of one) has
        // nothing to give until its output next renders, and an output
        // whose players keep long buffers (PulseAudio's default: 2 s)
        // renders that far ahead at a time, so a new recording may wait
        // for its first sound as long.
        if (clock == pc::ClockMode::Realtime) {
            const double give_up = host_seconds() + kFirstSoundSeconds;
            while (!m->delivered() && host_seconds() < give_up) SDL_Delay(2);
        }
        return m;
    }
    ~MicSource() override {
        // What the user chose, as FREQTIDE_INPUT says it.
        const std::string device = "\"" + label_ + "\"";
        if (times_gone_ > 0) {
            add_run_note(
                times_back_ >= times_gone_
                    ? device + " went away during the run (" + std::to_string(times_gone_) +
                          " time(s)); the card heard silence until it came back"
                    : device + " went away during the run; the card heard silence from then on");
        }
        if (dev_) SDL_CloseAudioDevice(dev_);
        if (fifo_) absorb(*fifo_);
        if (breaks_ > 0)
            add_run_note("the sound server paused " + device + " " + std::to_string(breaks_) +
                         " time(s), the longest for " + seconds(longest_break_) +
                         ": the card heard silence meanwhile");
        if (stopped_silence_ > 0)
            add_run_note(
                "the program was stopped (the longest for " + seconds(longest_stop_) +
                "): of that time the card heard " + seconds(stopped_silence_) +
                " as silence, sound that " +
                (longest_stop_ > CaptureFifo::kMaxSeconds ? "was beyond the queue's 2 s or " : "") +
                "the sound server did not keep");
        if (late_ > 0) {
            add_run_note("the sound of " + device + " came late " + std::to_string(late_) +
                         " time(s) (the host was busy): the card heard a gap each time");
        }
        fifo_.reset();
        if (audio_started_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    void attach(const pc::Machine& m) override { machine_ = &m; }
    bool keeps_own_pace() const override { return true; }
    const CaptureFifo* fifo() const { return fifo_.get(); }

    // A mono card's read in one pull, not in chunks: the resampler's calls
    // cost the more the shorter they are.
    void read(float* out, size_t frames, int channels, double rate) override {
        if (channels == 1) return render(out, nullptr, frames, rate);
        Source::read(out, frames, channels, rate);
    }

    void render(float* left, float* right, size_t n, double rate) override {
        if (dev_ && SDL_GetAudioDeviceStatus(dev_) == SDL_AUDIO_STOPPED) {
            // The device went away (unplugged, its server stopped): the
            // card hears silence, and the device is looked for again once
            // a second.
            close_device();
            // Its queue ran dry as it went: that is the going away, said
            // on its own (the queue does not count it as late).
            if (fifo_) absorb(*fifo_);
            fifo_.reset();
            gone_at_ = host_seconds();
            next_try_ = gone_at_ + 1.0;
            ++times_gone_;
        }
        if (!dev_) {
            if (host_seconds() >= next_try_) {
                next_try_ = host_seconds() + 1.0;
                SDL_GetNumAudioDevices(1);  // the list as it is now
                if (open_device()) ++times_back_;
            }
            if (!dev_) {
                std::fill(left, left + n, 0.0f);
                if (right) std::fill(right, right + n, 0.0f);
                return;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            taken_.swap(pending_);
            taken_deliveries_.swap(deliveries_);
        }
        size_t at = 0;
        for (const Delivery& d : taken_deliveries_) {
            fifo_->push(taken_.data() + 2 * at, d.frames, d.time);
            at += d.frames;
        }
        taken_.clear();
        taken_deliveries_.clear();
        if (!right) return fifo_->pull(left, n, rate, 1);
        float out[2 * kChunk];
        fifo_->pull(out, n, rate, 2);
        for (size_t i = 0; i < n; ++i) {
            left[i] = out[2 * i];
            right[i] = out[2 * i + 1];
        }
    }

  private:
    static constexpr double kFirstSoundSeconds = 2.5;
    MicSource() = default;

    struct Delivery {
        double time;  // host seconds
        size_t frames;
    };

    // SDL's audio thread.
    static void SDLCALL on_audio(void* self, Uint8* stream, int len) {
        static_cast<MicSource*>(self)->take(reinterpret_cast<const float*>(stream),
                                            size_t(len) / (2 * sizeof(float)));
    }
    void take(const float* stereo, size_t frames) {
        const double t = host_seconds();
        std::lock_guard<std::mutex> lock(mutex_);
        // What waits for the card is bounded as the queue is (the card may
        // not pull for a while: capture stopped).
        // The newest is kept.
        const size_t most = size_t(CaptureFifo::kMaxSeconds * have_rate_);
        if (frames > most) {
            stereo += 2 * (frames - most);
            frames = most;
        }
        if (pending_.size() / 2 + frames > most) {
            size_t excess = pending_.size() / 2 + frames - most;
            pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(2 * excess));
            size_t gone = 0;
            for (; gone < deliveries_.size() && excess > 0; ++gone) {
                const size_t d = std::min(excess, deliveries_[gone].frames);
                deliveries_[gone].frames -= d;
                excess -= d;
                if (deliveries_[gone].frames > 0) break;
            }
            deliveries_.erase(deliveries_.begin(), deliveries_.begin() + ptrdiff_t(gone));
        }
        pending_.insert(pending_.end(), stereo, stereo + 2 * frames);
        // SDL hands a delivery of the server over in fragments, one right
        // after the other: one delivery, at the time of its first.
        if (!deliveries_.empty() && t - last_take_ < 0.001)
            deliveries_.back().frames += frames;
        else
            deliveries_.push_back(Delivery{t, frames});
        last_take_ = t;
        ever_delivered_ = true;
    }
    bool delivered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ever_delivered_;
    }

    bool open_device() {
        SDL_AudioSpec want{}, have{};
        want.freq = 48000;
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        // Short fragments: what the device holds back adds to the latency.
        want.samples = 128;
        want.callback = on_audio;
        want.userdata = this;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.clear();
            deliveries_.clear();
            have_rate_ = 48000;
        }
        if (!pipewire_props_.empty()) {
            // The default capture device, made a recording of the output by
            // the stream's properties (libpipewire reads them as it makes
            // SDL's stream; nothing else of ours looks at them).
            const char* own = std::getenv("PIPEWIRE_PROPS");
            const std::string saved = own ? own : "";
            setenv("PIPEWIRE_PROPS", pipewire_props_.c_str(), 1);
            dev_ = SDL_OpenAudioDevice(nullptr, 1, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
            if (own)
                setenv("PIPEWIRE_PROPS", saved.c_str(), 1);
            else
                unsetenv("PIPEWIRE_PROPS");
        } else {
            dev_ = SDL_OpenAudioDevice(name_.empty() ? nullptr : name_.c_str(), 1, &want, &have,
                                       SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
        }
        if (!dev_) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            have_rate_ = have.freq;
        }
        fifo_ = std::make_unique<CaptureFifo>(have.freq, realtime_, host_seconds, [this] {
            return machine_ ? double(machine_->behind_host()) / double(pc::kSecond) : 0.0;
        });
        SDL_PauseAudioDevice(dev_, 0);
        return true;
    }

    void close_device() {
        // Closing waits for the callback to end; nothing of the device's is
        // left to take after it.
        SDL_CloseAudioDevice(dev_);
        dev_ = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.clear();
        deliveries_.clear();
    }

    // What a queue had to say, added up over the queues of the run (one
    // each time the device is opened).
    void absorb(const CaptureFifo& fifo) {
        late_ += fifo.late_deliveries();
        breaks_ += fifo.breaks();
        longest_break_ = std::max(longest_break_, fifo.longest_break());
        stopped_silence_ += fifo.stopped_silence();
        longest_stop_ = std::max(longest_stop_, fifo.longest_stop());
    }
    static std::string seconds(double s) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", s);
        return text;
    }

    std::string name_;
    // With SDL's PipeWire driver, a monitor: the properties of the stream
    // that records the output.
    std::string pipewire_props_;
    std::string label_;  // as FREQTIDE_INPUT gave it: mic, mic:NAME, monitor, monitor:NAME
    bool realtime_ = false;
    const pc::Machine* machine_ = nullptr;
    double gone_at_ = 0, next_try_ = 0;
    int times_gone_ = 0, times_back_ = 0;
    SDL_AudioDeviceID dev_ = 0;
    bool audio_started_ = false;
    std::unique_ptr<CaptureFifo> fifo_;
    // Filled by the callback, taken by the card's pulls.
    std::mutex mutex_;
    std::vector<float> pending_, taken_;
    std::vector<Delivery> deliveries_, taken_deliveries_;
    double last_take_ = -1;
    double have_rate_ = 48000;
    bool ever_delivered_ = false;
    // Of the queues before the present one.
    uint64_t late_ = 0, breaks_ = 0;
    double longest_break_ = 0, stopped_silence_ = 0, longest_stop_ = 0;
};
#else
// In a page: the microphone and files come from the browser, through the
// page's bridge.
class PageSource : public Source {
  public:
    explicit PageSource(std::unique_ptr<pc::AudioInput> in) : in_(std::move(in)) {}
    void render(float* left, float* right, size_t n, double rate) override {
        if (!right) return in_->read(left, n, 1, rate);
        float both[2 * kChunk];
        in_->read(both, n, 2, rate);
        for (size_t i = 0; i < n; ++i) {
            left[i] = both[2 * i];
            right[i] = both[2 * i + 1];
        }
    }
    bool has_end() const override { return in_->has_end(); }
    bool ended() const override { return in_->ended(); }

  private:
    std::unique_ptr<pc::AudioInput> in_;
};

std::unique_ptr<Source> page_source(const SourceSpec& s, pc::ClockMode clock, std::string* error) {
    auto in = make_page_source(s, clock, error);
    return in ? std::make_unique<PageSource>(std::move(in)) : nullptr;
}
#endif

std::unique_ptr<Source> make(const SourceSpec& s, pc::ClockMode clock, std::string* error) {
    using K = SourceSpec::Kind;
    switch (s.kind) {
#ifndef __EMSCRIPTEN__
        case K::Mic:
            return MicSource::open(s.name, false, clock, error);
        case K::Monitor:
            return MicSource::open(s.name, true, clock, error);
        case K::File:
            return FileSource::open(s.name, ResampledFile::Mode::Ahead, error);
#else
        case K::Mic:
        case K::Monitor:
        case K::File:
            return page_source(s, clock, error);
#endif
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
    }
    return nullptr;
}

}  // namespace

#ifndef __EMSCRIPTEN__
std::unique_ptr<pc::AudioInput> open_file_input(const std::string& path, ResampledFile::Mode mode,
                                                std::string* error) {
    return FileSource::open(path, mode, error);
}
#endif

const CaptureFifo* capture_fifo(const pc::AudioInput* input) {
#ifndef __EMSCRIPTEN__
    const auto* mic = dynamic_cast<const MicSource*>(input);
    return mic ? mic->fifo() : nullptr;
#else
    (void)input;  // the page's capture has a queue of its own
    return nullptr;
#endif
}

std::vector<std::string> take_run_notes() {
    return std::exchange(run_notes(), {});
}

double band_gain(double hz, double rate) {
    double f = hz / rate;
    if (f <= 0.48) return 1.0;
    if (f >= 0.5) return 0.0;
    return (0.5 - f) / 0.02;
}

#ifndef __EMSCRIPTEN__
CaptureFifo::CaptureFifo(double host_rate, bool realtime, Clock clock, Clock behind)
    : host_rate_(host_rate),
      realtime_(realtime),
      clock_(std::move(clock)),
      behind_(std::move(behind)),
      target_(kTargetFloorSeconds * host_rate) {
    restart_resampler();
}

CaptureFifo::~CaptureFifo() {
    if (soxr_) soxr_delete(soxr_);
}

void CaptureFifo::restart_resampler(double io_ratio) {
    if (soxr_) soxr_delete(soxr_);
    // The variable-rate mode takes any input/output ratio up to the one it
    // is made with: a card down to 4 kHz.
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, SOXR_VR);
    soxr_error_t err = nullptr;
    soxr_ = soxr_create(std::max(2.0, host_rate_ / 4000.0), 1, unsigned(channels_), &err, &io,
                        &quality, nullptr);
    if (err || !soxr_) throw std::runtime_error(std::string("resampler: ") + (err ? err : "?"));
    // Its filter takes a stretch of input before the first output comes:
    // silence fills it here, so that it does not take that from the queue
    // when the card's first block is due.
    soxr_set_io_ratio(soxr_, io_ratio, 0);
    const float zeros[2 * 64] = {};
    float sink[2 * 64];  // room for either channel count
    for (int i = 0; i < 64; ++i) {
        size_t used = 0, made = 0;
        soxr_process(soxr_, zeros, 64, &used, sink, 64, &made);
        if (made > 0) break;
    }
    last_rate_ = 0;
}

size_t CaptureFifo::level() const {
    return fifo_.size() / 2 - read_;
}

double CaptureFifo::now() {
    return clock_ ? clock_() : pulled_seconds_;
}

double CaptureFifo::behind() {
    return behind_ ? std::max(0.0, behind_()) : 0.0;
}

void CaptureFifo::push(const float* stereo, size_t frames, double arrived_at) {
    if (frames == 0) return;
    fifo_.insert(fifo_.end(), stereo, stereo + 2 * frames);
    arrived_ += frames;
    // Nobody has listened for a long while, or the process was stopped for
    // longer than the queue holds: keep the newest. (While the card
    // catches up after a stop, what arrives is heard when it has.)
    const double most = (kMaxSeconds + (stop_lag_ > 0 ? behind() : 0.0)) * host_rate_ +
                        last_burst_need_ + target_ + 0.05 * host_rate_;
    if (double(level()) > most) drop(double(level()) - most);
    if (realtime_) {
        // A wait that the emulated PC sat out too (the whole process was
        // stopped, and the card has not pulled meanwhile) is no wait the
        // queue has to cover.
        const bool stalled = behind() >= kStallSeconds;
        const double wait = last_delivery_ >= 0 ? arrived_at - last_delivery_ : 0;
        if (wait > kBreakSeconds && last_point_time_ >= 0) {
            settle_until_ = arrived_at + kSettleSeconds;
            calibrating_ = true;
            off_sum_ = 0;
            off_points_ = 0;
        }
        if (dry_ && wait > kBreakSeconds) {
            // The queue ran dry because the server paused (a stop of the
            // process leaves it full: the card did not pull meanwhile).
            ++breaks_;
            longest_break_ = std::max(longest_break_, wait);
        }
        dry_ = false;
        if (!stalled)
            note_delivery(arrived_at);
        else
            last_delivery_ = std::max(last_delivery_, arrived_at);
        // Deliveries of one moment (a backlog handed over at once) are one
        // point of the line: the count they reach, at that time.
        if (point_time_ >= 0 && arrived_at - point_time_ > 0.001)
            observe(point_time_, point_count_);
        if (point_time_ < 0 || arrived_at - point_time_ > 0.001) point_time_ = arrived_at;
        point_count_ = arrived_;
    }
}

uint64_t CaptureFifo::late_deliveries() const {
    const uint64_t not_late = breaks_ + (dry_ ? 1 : 0);
    return (underruns_ > not_late ? underruns_ - not_late : 0) + skips_;
}

void CaptureFifo::drop(double frames) {
    if (!(frames >= 1)) return;
    const size_t n = std::min(level(), size_t(frames));
    const size_t fade = std::min({kFadeFrames, n, level() - n});
    float* from = fifo_.data() + 2 * read_;
    float* to = from + 2 * n;
    for (size_t i = 0; i < fade; ++i) {
        const auto w =
            float(0.5 - 0.5 * std::cos(3.14159265358979 * (double(i) + 0.5) / double(fade)));
        to[2 * i] = from[2 * i] * (1 - w) + to[2 * i] * w;
        to[2 * i + 1] = from[2 * i + 1] * (1 - w) + to[2 * i + 1] * w;
    }
    read_ += n;
}

void CaptureFifo::pad(double frames) {
    if (!(frames >= 1)) return;
    fifo_.insert(fifo_.begin() + ptrdiff_t(2 * read_), 2 * size_t(frames), 0.0f);
}

void CaptureFifo::note_delivery(double t) {
    // A pause of the server is no part of its rhythm.
    if (last_delivery_ >= 0 && t > last_delivery_ && t - last_delivery_ <= kBreakSeconds) {
        const double wait = t - last_delivery_;
        waits_.push_back(Wait{t, wait});
        while (!longest_.empty() && longest_.back().seconds <= wait) longest_.pop_back();
        longest_.push_back(Wait{t, wait});
        wait_sum_ += wait;
        wait_sum2_ += wait * wait;
    }
    last_delivery_ = std::max(last_delivery_, t);
    while (waits_head_ < waits_.size() && waits_[waits_head_].at < t - kJitterWindow) {
        wait_sum_ -= waits_[waits_head_].seconds;
        wait_sum2_ -= waits_[waits_head_].seconds * waits_[waits_head_].seconds;
        ++waits_head_;
    }
    while (!longest_.empty() && longest_.front().at < t - kJitterWindow) longest_.pop_front();
    if (waits_head_ > 4096) {
        waits_.erase(waits_.begin(), waits_.begin() + ptrdiff_t(waits_head_));
        waits_head_ = 0;
    }
    if (wait_sum_ <= 0) return;
    // The queue is held at its target on average; just before a delivery
    // it is lower by the wait since the last one, less the average wait:
    // the longest of those is what the target must cover.
    const double longest = longest_.empty() ? 0.0 : longest_.front().seconds;
    const double need = longest - average_wait() + kTargetMarginSeconds;
    target_ = std::clamp(need, kTargetFloorSeconds, kTargetMaxSeconds) * host_rate_;
}

double CaptureFifo::average_wait() const {
    // A wait of w seconds has the queue waiting w/2 on average for its
    // length: over all of them, the sum of the squares over twice the sum.
    return wait_sum_ > 0 ? wait_sum2_ / (2 * wait_sum_) : 0.0;
}

void CaptureFifo::observe(double t, uint64_t arrived) {
    // After a pause of the server (or of the process) it hands over what
    // it kept, in one rush or several: the line waits for them to pass.
    if (t < settle_until_) return;
    // What it did not deliver of the pause is lost, not a slower device
    // (and what it delivered beyond it no faster one): the line goes on
    // as if the pause had brought what the device's clock gives. How far
    // off the count is, is judged over a stretch of deliveries (each is a
    // burst off its line).
    double count = double(arrived) + count_offset_;
    if (calibrating_) {
        const double expected = last_point_count_ + (t - last_point_time_) * host_rate_ * speed_;
        if (t < settle_until_ + kSettleSeconds) {
            off_sum_ += expected - count;
            ++off_points_;
            return;
        }
        calibrating_ = false;
        const double off = off_points_ > 0 ? off_sum_ / double(off_points_) : 0.0;
        // (A difference of a few bursts is the moment's rhythm.)
        if (std::abs(off) > 0.05 * host_rate_) {
            count_offset_ += off;
            count += off;
        }
    }
    last_point_time_ = t;
    last_point_count_ = count;
    if (origin_ < 0) origin_ = t;
    t -= origin_;
    // Old points fade with a time constant of 30 s: long enough that the
    // bursts in which the device delivers average out, short enough to
    // follow a crystal warming up.
    constexpr double kTau = 30.0;
    double fade = std::exp(-std::max(0.0, t - last_t_) / kTau);
    last_t_ = std::max(last_t_, t);
    double a = count;
    s0_ = s0_ * fade + 1;
    st_ = st_ * fade + t;
    sa_ = sa_ * fade + a;
    stt_ = stt_ * fade + t * t;
    sta_ = sta_ * fade + t * a;
    double det = s0_ * stt_ - st_ * st_;
    // A second of observations before the line is trusted.
    if (last_t_ < 1.0 || det <= 0) return;
    double slope = (s0_ * sta_ - st_ * sa_) / det;
    // Crystals are within a few thousand ppm of their rate; more is noise.
    speed_ = std::clamp(slope / host_rate_, 1 - 0.004, 1 + 0.004);
}

void CaptureFifo::produce(float* out, size_t frames, double io_ratio, size_t* got) {
    bool starved = false;
    while (*got < frames && (level() > 0 || !starved)) {
        size_t want = frames - *got;
        // Only what this output needs beyond what the resampler holds: it
        // keeps all it is given, and what waits here is what the level
        // counts.
        double held = soxr_delay(soxr_);
        double short_of = (double(want) - held) * io_ratio;
        size_t feed = std::min(level(), short_of > 0 ? size_t(short_of) + 16 : 0);
        if (starved) feed = std::min(level(), size_t(16) + size_t(io_ratio));
        size_t used = 0, made = 0;
        const float* in = fifo_.data() + 2 * read_;
        if (channels_ == 1) {
            // A mono card hears the average of the sides: mixed before the
            // resampler, which then has half the work.
            mono_.resize(feed);
            for (size_t i = 0; i < feed; ++i) mono_[i] = 0.5f * (in[2 * i] + in[2 * i + 1]);
            in = mono_.data();
        }
        soxr_error_t err =
            soxr_process(soxr_, in, feed, &used, out + size_t(channels_) * *got, want, &made);
        if (err) break;
        read_ += used;
        *got += made;
        // Nothing came out: it needs more input than it held.
        if (made == 0) {
            if (starved && used == 0) break;
            starved = true;
        } else {
            starved = false;
        }
    }
}

void CaptureFifo::pull(float* out, size_t frames, double rate, int channels) {
    size_t got = 0;
    if (channels != channels_) {
        channels_ = channels;
        restart_resampler(last_rate_ > 0 ? host_rate_ * speed_ / last_rate_ : 1.0);
    }
    const double dt = double(frames) / rate;
    if (!realtime_) {
        double io = host_rate_ / rate;
        if (rate != last_rate_) {
            soxr_set_io_ratio(soxr_, io, 0);
            last_rate_ = rate;
        }
        produce(out, frames, io, &got);
        ratio_ = 1 / io;
    } else {
        // The card pulls on the emulated clock: behind the host's after a
        // stall, when what arrived since the card's "now" is waiting here
        // too, and is no error of the queue's.
        const double late = behind();
        const double t = now() - late;
        const double waiting = late * host_rate_ * speed_;
        // A card reads a block in several pulls at one moment: the queue
        // is judged at the first pull of each burst, against what the last
        // burst took.
        const bool burst_start = pulls_ == 0 || t - last_pull_time_ > 0.002;
        if (card_rate_ > 0 && rate != card_rate_) {
            // A new card rate (capture started again): the card's block
            // takes another stretch of the device's sound, and the queue
            // fills up to that before the card hears it, through a
            // resampler filled for the new ratio.
            last_burst_need_ *= card_rate_ / rate;
            started_ = false;
            restart_resampler(host_rate_ * speed_ / rate);
        }
        card_rate_ = rate;
        last_pull_time_ = t;
        ++pulls_;
        if (burst_start) {
            if (burst_need_ > 0) {
                // The largest of the recent bursts (over a second or two): a
                // card may take a short one (the sound it skips at the start
                // of a transfer) before a block, and two blocks at once now
                // and then (its clock woke late). A long skip (capture
                // restarted) is no block.
                if (burst_need_ < 0.25 * host_rate_)
                    last_burst_need_ = std::max(burst_need_, 0.99 * last_burst_need_);
                ++bursts_;
            }
            burst_need_ = 0;
        }
        const double need = double(frames) * host_rate_ * speed_ / rate;
        burst_need_ += need;
        const double keep = last_burst_need_ + target_;
        // The device's rhythm is known from a few waits on.
        const bool rhythm = waits_.size() - waits_head_ >= 2;
        // The level falls between deliveries: now, it is above its average
        // over time by the average wait less the time since the last one
        // (no more than the longest wait: the server may have paused).
        const double longest = longest_.empty() ? 0.0 : longest_.front().seconds;
        const double since = std::clamp(now() - last_delivery_, 0.0, longest);
        const double phase = (average_wait() - since) * host_rate_;
        if (late >= kStallSeconds) {
            // Catching up after a stop of the process: what the card is
            // about to hear is the sound of the stop. What of it is not
            // here (the server dropped it, or the stop was longer than the
            // queue) is heard as silence, so that what the server kept
            // and what came since are heard in their place.
            stop_lag_ = std::max(stop_lag_, late);
            const double missing = keep + phase + waiting - double(level());
            if (burst_start && bursts_ >= kStartBursts && rhythm && missing > keep) {
                pad(missing);
                // A few milliseconds short (the process not scheduled for a
                // while, its capture thread late too) is a gap of a busy
                // host; more is the sound of a stop, said on its own.
                if (missing < kStopGapSeconds * host_rate_)
                    ++skips_;
                else
                    stopped_silence_ += missing / (host_rate_ * speed_);
                if (!started_) smoothed_error_ = 0;
                started_ = true;
            }
        } else if (stop_lag_ > 0) {
            longest_stop_ = std::max(longest_stop_, stop_lag_);
            stop_lag_ = 0;
        }
        double level_now = double(level()) - waiting;
        if (!started_ && burst_start && bursts_ >= kStartBursts && rhythm &&
            level_now >= keep + phase) {
            // Sound from the first block on; the newest block's and target's
            // worth on average, so that the queue adds no more than its
            // target to the latency.
            started_ = true;
            drop(level_now - keep - phase);
            level_now = double(level()) - waiting;
            smoothed_error_ = 0;
        }
        if (started_) {
            if (burst_start) {
                // A queue far beyond its target: nobody listened (capture
                // stopped, then restarted), or the rest of a rush came.
                if (level_now > keep + phase + kExcessSeconds * host_rate_) {
                    drop(level_now - keep - phase);
                    // The card heard a skip: of sound that came late, unless
                    // it is the rest of what a pause of the server left.
                    if (now() >= settle_until_) ++skips_;
                }
                double error = (double(level()) - waiting - keep) / host_rate_;
                // The level, smoothed over about two seconds: the device
                // delivers in bursts.
                double dt_burst = std::max(dt, last_burst_need_ / host_rate_);
                smoothed_error_ += std::min(1.0, dt_burst / 2.0) * (error - smoothed_error_);
                // Well above its target for a while (what came in a rush
                // after a late delivery): back to it now, not in the
                // minutes the trim would take.
                if (late < kStallSeconds && smoothed_error_ > kHoldSeconds + kTrimDeadBandSeconds) {
                    drop(double(level()) - waiting - keep - phase);
                    smoothed_error_ = 0;
                    if (now() >= settle_until_) ++skips_;
                }
            }
            // Within a few milliseconds of its target the queue is left
            // alone (the estimate of the device's rate keeps it there);
            // beyond, ten milliseconds more waiting is 50 ppm faster, and so
            // on, up to the trim's bound.
            const double beyond = std::copysign(
                std::max(0.0, std::abs(smoothed_error_) - kTrimDeadBandSeconds), smoothed_error_);
            double trim = std::clamp(beyond * 5e-4 / 0.1, -kTrim, kTrim);
            double io = host_rate_ * speed_ * (1 + trim) / rate;
            // The new ratio is reached gradually over this pull's frames.
            soxr_set_io_ratio(soxr_, io, rate == last_rate_ ? frames : 0);
            last_rate_ = rate;
            ratio_ = 1 / io;
            produce(out, frames, io, &got);
            if (got < frames) {
                // Dry: hold the last value and fill up again.
                ++underruns_;
                dry_ = true;
                started_ = false;
            }
        }
    }
    pulled_seconds_ += dt;
    if (read_ > 65536) {
        fifo_.erase(fifo_.begin(), fifo_.begin() + ptrdiff_t(2 * read_));
        read_ = 0;
    }
    const size_t c = size_t(channels_);
    for (size_t i = got; i < frames; ++i)
        for (size_t k = 0; k < c; ++k) out[c * i + k] = realtime_ ? last_[k] : 0.0f;
    if (got > 0)
        for (size_t k = 0; k < c; ++k) last_[k] = out[c * (got - 1) + k];
}
#endif

std::unique_ptr<pc::AudioInput> make_source(const SourceSpec& spec, pc::ClockMode clock,
                                            std::string* error) {
    return make(spec, clock, error);
}

std::unique_ptr<pc::AudioInput> make_audio_input(const InputSpec& spec, pc::ClockMode clock,
                                                 std::string* error) {
    auto left = make(spec.left, clock, error);
    if (!left || !spec.right) return left;
    auto right = make(*spec.right, clock, error);
    if (!right) return nullptr;
    return std::make_unique<Pair>(std::move(left), std::move(right));
}

}  // namespace host
