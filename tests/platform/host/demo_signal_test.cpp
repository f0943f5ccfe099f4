// The demo signal against its plain form: the generator the program had
// before its vectorised phasors, batched noise, exact fractions and its
// skipping without samples, kept here as it was. Every sample must be the
// same, bit for bit, over long runs, on mono and stereo cards, across
// changes of rate, for reads of any size and after gaps that were skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_input.h"
#include "platform/host/audio_sources.h"
#include "platform/host/config.h"

namespace {

namespace plain {

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr size_t kChunk = 256;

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

struct Oscillator {
    double phase = 0;  // [0, 1)

    // Adds `amp` times the sinusoid at `hz` to n samples of `out`.
    void add(float* out, size_t n, double hz, double rate, double amp) {
        double g = amp * host::band_gain(hz, rate);
        double step = hz / rate;
        if (g > 0) {
            // A steady tone asks for the same rotation chunk after chunk.
            if (step != rotation_step_) {
                rotation_step_ = step;
                rotation_re_ = std::cos(kTwoPi * step);
                rotation_im_ = std::sin(kTwoPi * step);
            }
            const double cr = rotation_re_, ci = rotation_im_;
            double re[4], im[4];
            re[0] = g * std::cos(kTwoPi * phase);
            im[0] = g * std::sin(kTwoPi * phase);
            for (int k = 1; k < 4; ++k) {
                re[k] = re[k - 1] * cr - im[k - 1] * ci;
                im[k] = re[k - 1] * ci + im[k - 1] * cr;
            }
            double c2r = cr * cr - ci * ci, c2i = 2 * cr * ci;
            double c4r = c2r * c2r - c2i * c2i, c4i = 2 * c2r * c2i;
            size_t i = 0;
            for (; i + 4 <= n; i += 4) {
                for (int k = 0; k < 4; ++k) {
                    out[i + k] += float(im[k]);
                    double nr = re[k] * c4r - im[k] * c4i;
                    im[k] = re[k] * c4i + im[k] * c4r;
                    re[k] = nr;
                }
            }
            for (int k = 0; i < n; ++i, ++k) out[i] += float(im[k]);
        }
        phase += step * double(n);
        phase -= std::floor(phase);
    }

  private:
    double rotation_step_ = -1;  // no step is negative: nothing cached yet
    double rotation_re_ = 1, rotation_im_ = 0;
};

struct Noise {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    // Uniform in [-1, 1).
    float next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        uint64_t v = state * 0x2545F4914F6CDD1Dull;
        return float(double(v >> 11) * (2.0 / 9007199254740992.0) - 1.0);
    }
};

class Demo : public Source {
  public:
    void render(float* left, float* right, size_t n, double rate) override {
        // Its parts change their frequencies and levels every 64 samples.
        for (size_t done = 0; done < n; done += kPart) {
            size_t m = std::min(kPart, n - done);
            part(left + done, right ? right + done : nullptr, m, rate);
        }
    }

  private:
    static constexpr size_t kPart = 64;

    void part(float* left, float* right, size_t n, double rate) {
        float l[kPart], r[kPart];
        std::fill(l, l + n, 0.0f);
        std::fill(r, r + n, 0.0f);
        double t = t_;
        double dt = double(n) / rate;
        double mid = t + 0.5 * dt;

        steady_[0].add(l, n, 1000, rate, 0.05);
        steady_[1].add(l, n, 5000, rate, 0.04);
        steady_[2].add(r, n, 1000, rate, 0.05);
        steady_[3].add(r, n, 7500, rate, 0.04);
        // Keyed with soft 20 ms edges, so the dashes do not click.
        double key_t = std::fmod(mid, 0.25);
        double key = std::clamp(std::min(key_t, 0.125 - key_t) / 0.02, 0.0, 1.0);
        float dash[kPart] = {};
        dashed_.add(dash, n, 2500, rate, 0.05 * key * key * (3 - 2 * key));
        for (size_t i = 0; i < n; ++i) {
            l[i] += dash[i];
            r[i] += dash[i];
        }

        double s = std::fmod(mid, 8.0) / 8.0;
        up_.add(l, n, 100 * std::pow(160.0, s), rate, 0.2);
        down_.add(r, n, 16000 * std::pow(1 / 160.0, s), rate, 0.2);

        double f0 = 140 * std::pow(2.0, 0.5 + 0.5 * std::sin(kTwoPi * mid / 12)) *
                    (1 + 0.01 * std::sin(kTwoPi * 5.5 * mid));
        float voice[kPart] = {};
        for (int h = 1; h <= 10; ++h) {
            // Each harmonic starts at h times the fundamental's phase, so the
            // voice keeps its shape.
            harmonic_.phase = std::fmod(voice_phase_ * h, 1.0);
            harmonic_.add(voice, n, f0 * h, rate, 0.1 / h);
        }
        voice_phase_ = std::fmod(voice_phase_ + f0 * dt, 1.0);

        double burst_t = std::fmod(mid, 5.0);
        bool burst_left = int(std::floor(mid / 5.0)) % 2 == 0;
        double burst = burst_t < 0.6 ? 0.12 * std::exp(-6 * burst_t) : 0.0;
        for (size_t i = 0; i < n; ++i) {
            l[i] += voice[i] + 0.003f * noise_.next();
            r[i] += voice[i] + 0.003f * noise_.next();
            float b = float(burst) * noise_.next();
            (burst_left ? l : r)[i] += b;
        }
        t_ = t + dt;

        if (right) {
            std::copy(l, l + n, left);
            std::copy(r, r + n, right);
        } else {
            for (size_t i = 0; i < n; ++i) left[i] = 0.5f * (l[i] + r[i]);
        }
    }

    double t_ = 0;
    Oscillator steady_[4], dashed_, up_, down_, harmonic_;
    double voice_phase_ = 0;
    Noise noise_;
};

}  // namespace plain

struct Read {
    size_t frames;
    int channels;
    double rate;
    bool skip = false;  // frames the card lets go by unheard
};

// Reads `reads` from both, comparing as it goes; returns the frames read.
size_t compare(const std::vector<Read>& reads) {
    std::string err;
    auto ours = host::make_audio_input(*host::parse_input("demo", &err), pc::ClockMode::Fast, &err);
    EXPECT_TRUE(ours) << err;
    if (!ours) return 0;
    plain::Demo reference;
    size_t total = 0;
    for (const Read& r : reads) {
        std::vector<float> a(r.frames * size_t(r.channels)), b(a.size());
        if (r.skip) {
            // Ours moves on without the samples; the plain one reads them.
            ours->skip(r.frames, r.channels, r.rate);
            reference.read(b.data(), r.frames, r.channels, r.rate);
            total += r.frames;
            continue;
        }
        ours->read(a.data(), r.frames, r.channels, r.rate);
        reference.read(b.data(), r.frames, r.channels, r.rate);
        if (std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) != 0) {
            size_t i = 0;
            while (a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))) ++i;
            ADD_FAILURE() << "frame " << total + i / size_t(r.channels) << ": " << a[i]
                          << " against " << b[i];
            return total;
        }
        total += r.frames;
    }
    return total;
}

TEST(HostDemoSignal, TheSameSamplesAsThePlainGenerator) {
    constexpr double kSb = 1000000.0 / 22;  // Sound Blaster at "44100"
    constexpr double kPas = 44100;
    struct Case {
        const char* what;
        std::vector<Read> reads;
    };
    std::vector<Case> cases;
    // Two minutes at the Sound Blaster's rate in its DMA blocks, mono:
    // past several periods of every part of the signal (8 s sweep, 12 s
    // voice drift, 5 s bursts).
    cases.push_back({"mono, 2 minutes", std::vector<Read>(size_t(120 * kSb / 512), {512, 1, kSb})});
    cases.push_back({"stereo, 40 s", std::vector<Read>(size_t(40 * kPas / 1024), {1024, 2, kPas})});
    // Reads of awkward sizes (not multiples of a part or of four), and a
    // card that changes its rate and channels as the program does.
    std::vector<Read> mixed;
    mixed.reserve(600);
    const size_t sizes[] = {1, 3, 63, 65, 255, 257, 4099};
    const double rates[] = {kSb, 11025, 22050, 8000, 44100, 45454.5};
    for (int k = 0; k < 600; ++k)
        mixed.push_back({sizes[k % 7], k % 5 == 0 ? 2 : 1, rates[(k / 50) % 6]});
    cases.push_back({"mixed sizes, rates and channels", mixed});
    // A card between transfers: gaps of any length go by unheard, then a
    // block is heard, for a minute.
    std::vector<Read> gaps;
    const size_t gap_sizes[] = {1, 64, 100, 255, 256, 2048, 3000, 9000};
    for (int k = 0; gaps.size() < 2 * 700; ++k) {
        gaps.push_back({gap_sizes[k % 8], 1, kSb, true});
        gaps.push_back({size_t(k % 3 == 0 ? 700 : 512), k % 4 == 3 ? 2 : 1, k < 300 ? kSb : kPas});
    }
    cases.push_back({"reads between skipped gaps", gaps});
    // Parts that end 2 samples into a step of four (the sizes above leave 1
    // or 3), mono and stereo, long enough for bursts on both sides; at the
    // Sound Blaster's slowest rate (3906 Hz) and 5 kHz the dash, the upper
    // lines and the voice's upper harmonics are above the band and out of
    // the sum.
    std::vector<Read> tails;
    tails.reserve(1600);
    const size_t tail_sizes[] = {2, 6, 66, 130, 1, 5, 7, 4094};
    const double tail_rates[] = {kSb, 1000000.0 / 256, 22050, 5000};
    for (int k = 0; k < 1600; ++k)
        tails.push_back({tail_sizes[k % 8], k % 3 == 0 ? 2 : 1, tail_rates[(k / 100) % 4]});
    cases.push_back({"parts that end inside a step of four", tails});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t want = 0;
        for (const Read& r : c.reads) want += r.frames;
        EXPECT_EQ(compare(c.reads), want);
    }
}

}  // namespace
