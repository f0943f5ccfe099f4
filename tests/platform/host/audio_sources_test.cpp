#include "platform/host/audio_sources.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cmath>
#include <complex>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/config.h"

namespace {

constexpr double kSbRate = 45454.0;  // 1000000 / (256 - 234)
constexpr double kPi = 3.14159265358979323846;

std::unique_ptr<pc::AudioInput> input(const std::string& text) {
    std::string err;
    auto spec = host::parse_input(text, &err);
    EXPECT_TRUE(spec) << err;
    auto in = host::make_audio_input(*spec, pc::ClockMode::Fast, &err);
    EXPECT_TRUE(in) << err;
    return in;
}

std::vector<float> pull(pc::AudioInput& in, size_t frames, int channels, double rate) {
    std::vector<float> v(frames * channels);
    in.read(v.data(), frames, channels, rate);
    return v;
}

std::vector<float> channel(const std::vector<float>& v, int channels, int c) {
    std::vector<float> out;
    for (size_t i = c; i < v.size(); i += channels) out.push_back(v[i]);
    return out;
}

// Frequency from upward zero crossings (interpolated) over a stretch.
double zero_crossing_hz(const std::vector<float>& x, double rate, size_t from = 0,
                        size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    double first = -1, last = -1;
    int n = 0;
    for (size_t i = from + 1; i < to; ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            double t = double(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = t;
            last = t;
            ++n;
        }
    }
    return n > 1 ? (n - 1) * rate / (last - first) : 0;
}

double rms(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    double s = 0;
    for (size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / double(to - from));
}

// Amplitude of the component at `hz` (a plain DFT bin, Hann-windowed).
double amplitude_at(const std::vector<float>& x, double hz, double rate) {
    std::complex<double> acc = 0;
    double wsum = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        double w = 0.5 - 0.5 * std::cos(2 * kPi * double(i) / double(x.size()));
        acc += w * double(x[i]) * std::polar(1.0, -2 * kPi * hz * double(i) / rate);
        wsum += w;
    }
    return 2 * std::abs(acc) / wsum;
}

TEST(HostAudioSources, ToneHasItsFrequencyAndLevel) {
    struct Case {
        const char* text;
        double hz, level;
    };
    for (const Case c : {Case{"tone:1000", 1000, 0.5}, Case{"tone:3217.5:0.8", 3217.5, 0.8},
                         Case{"tone:60:1", 60, 1.0}}) {
        auto in = input(c.text);
        auto x = pull(*in, size_t(kSbRate), 1, kSbRate);
        EXPECT_NEAR(zero_crossing_hz(x, kSbRate), c.hz, c.hz * 1e-5) << c.text;
        EXPECT_NEAR(rms(x) * std::sqrt(2.0), c.level, c.level * 2e-3) << c.text;
        EXPECT_NEAR(amplitude_at(x, c.hz, kSbRate), c.level, c.level * 2e-3) << c.text;
    }
}

TEST(HostAudioSources, PhaseContinuesAcrossCallsAndRateChanges) {
    auto whole = input("tone:1234:0.7");
    auto pieces = input("tone:1234:0.7");
    auto a = pull(*whole, 5000, 1, kSbRate);
    std::vector<float> b;
    size_t sizes[] = {1, 7, 64, 65, 300, 1, 999};
    for (size_t i = 0; b.size() < a.size(); ++i) {
        size_t n = std::min(sizes[i % 7], a.size() - b.size());
        auto part = pull(*pieces, n, 1, kSbRate);
        b.insert(b.end(), part.begin(), part.end());
    }
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 2e-5) << i;

    // A new rate carries on from where the phase stands.
    auto t = input("tone:1234:0.7");
    pull(*t, 1000, 1, 22050);
    auto after = pull(*t, 2000, 2, kSbRate);
    double phase0 = 1000 * 1234.0 / 22050;
    for (size_t k = 0; k < 2000; ++k) {
        double want = 0.7 * std::sin(2 * kPi * (phase0 + double(k) * 1234.0 / kSbRate));
        ASSERT_NEAR(after[2 * k], want, 2e-5) << k;
        ASSERT_EQ(after[2 * k], after[2 * k + 1]);
    }
}

TEST(HostAudioSources, NothingAtOrAboveTheNyquistFrequency) {
    auto in = input("tone:30000");
    auto x = pull(*in, 4096, 1, kSbRate);
    EXPECT_EQ(rms(x), 0.0);
    EXPECT_EQ(host::band_gain(1000, 8000), 1.0);
    EXPECT_EQ(host::band_gain(4000, 8000), 0.0);
    EXPECT_GT(host::band_gain(3900, 8000), 0.0);
    EXPECT_LT(host::band_gain(3900, 8000), 1.0);
}

TEST(HostAudioSources, SweepIsLogarithmicAndRepeats) {
    auto in = input("sweep:200:3200:2:0.5");
    auto x = pull(*in, size_t(4.5 * kSbRate), 1, kSbRate);
    for (double t : {0.25, 0.75, 1.0, 1.5, 1.75, 2.25, 3.5}) {
        double want = 200 * std::pow(16.0, std::fmod(t, 2.0) / 2);
        size_t mid = size_t(t * kSbRate), half = size_t(0.01 * kSbRate);
        EXPECT_NEAR(zero_crossing_hz(x, kSbRate, mid - half, mid + half), want, want * 0.01)
            << "at " << t << " s";
    }
    EXPECT_NEAR(rms(x) * std::sqrt(2.0), 0.5, 0.005);
    // The restart keeps the phase: no step larger than the fastest slope.
    double max_step = 0;
    for (size_t i = 1; i < x.size(); ++i)
        max_step = std::max(max_step, double(std::abs(x[i] - x[i - 1])));
    EXPECT_LT(max_step, 0.5 * 2 * kPi * 3200 / kSbRate * 1.01);
}

TEST(HostAudioSources, TwoSourcesFeedLeftAndRight) {
    auto in = input("tone:1000|tone:3000:0.25");
    auto v = pull(*in, 16384, 2, kSbRate);
    auto l = channel(v, 2, 0), r = channel(v, 2, 1);
    EXPECT_NEAR(zero_crossing_hz(l, kSbRate), 1000, 0.1);
    EXPECT_NEAR(zero_crossing_hz(r, kSbRate), 3000, 0.3);
    EXPECT_NEAR(amplitude_at(l, 3000, kSbRate), 0, 1e-3);
    EXPECT_NEAR(amplitude_at(r, 1000, kSbRate), 0, 1e-3);
    // A mono card hears both, averaged.
    auto mono = input("tone:1000|tone:3000:0.25");
    auto m = pull(*mono, 16384, 1, kSbRate);
    EXPECT_NEAR(amplitude_at(m, 1000, kSbRate), 0.25, 0.005);
    EXPECT_NEAR(amplitude_at(m, 3000, kSbRate), 0.125, 0.005);
}

TEST(HostAudioSources, NoiseAndDemoRepeatExactly) {
    for (const char* text : {"noise", "noise:0.2", "demo", "demo|noise"}) {
        auto a = input(text), b = input(text);
        for (int ch : {1, 2}) {
            auto x = pull(*a, 20000, ch, kSbRate);
            auto y = pull(*b, 20000, ch, kSbRate);
            EXPECT_EQ(x, y) << text;
        }
    }
    auto n = input("noise:0.2");
    auto x = pull(*n, 200000, 1, kSbRate);
    double peak = 0, mean = 0;
    for (float v : x) {
        peak = std::max(peak, double(std::abs(v)));
        mean += v;
    }
    EXPECT_LE(peak, 0.2);
    EXPECT_GT(peak, 0.19);
    EXPECT_NEAR(mean / double(x.size()), 0, 0.002);
    EXPECT_NEAR(rms(x), 0.2 / std::sqrt(3.0), 0.002);
}

// A card whose clock runs while it does not sample lets frames go by: an
// input that skips them without making them must leave what reading them
// leaves, bit for bit, through uneven lengths and changes of rate.
TEST(HostAudioSources, ASkipLeavesWhatAReadLeaves) {
    struct Step {
        size_t frames;
        double rate;
        bool skip;
    };
    const std::vector<Step> steps = {
        {300, kSbRate, false}, {1000, kSbRate, true},  {513, kSbRate, false}, {77, 22050, true},
        {4099, 22050, false},  {5000, 11025, true},    {1, 11025, false},     {255, kSbRate, true},
        {257, kSbRate, true},  {2048, kSbRate, false}, {70000, 44100, true},  {1024, 44100, false},
    };
    for (const char* text :
         {"tone:1000", "tone:997:0.3", "tone:30000", "sweep:100:16000:2", "sweep:50:60:0.01:0.5",
          "silence", "demo", "tone:440|sweep:200:900:1"}) {
        auto ours = input(text), plain = input(text);
        for (int ch : {1, 2}) {
            size_t at = 0;
            for (const Step& s : steps) {
                if (s.skip) {
                    ours->skip(s.frames, ch, s.rate);
                    plain->pc::AudioInput::skip(s.frames, ch, s.rate);  // read and let go
                } else {
                    EXPECT_EQ(pull(*ours, s.frames, ch, s.rate), pull(*plain, s.frames, ch, s.rate))
                        << text << ", " << ch << " channel(s), frames from " << at;
                }
                at += s.frames;
            }
        }
    }
}

TEST(HostAudioSources, DemoShowsItsParts) {
    auto d = input("demo");
    auto v = pull(*d, size_t(10 * kSbRate), 2, kSbRate);
    auto l = channel(v, 2, 0), r = channel(v, 2, 1);
    double peak = 0;
    for (float s : v) peak = std::max(peak, double(std::abs(s)));
    EXPECT_LT(peak, 1.0);
    EXPECT_GT(peak, 0.3);
    // Steady lines: 1 kHz on both sides, 5 kHz left, 7.5 kHz right.
    EXPECT_NEAR(amplitude_at(l, 1000, kSbRate), 0.05, 0.01);
    EXPECT_NEAR(amplitude_at(r, 1000, kSbRate), 0.05, 0.01);
    EXPECT_NEAR(amplitude_at(l, 5000, kSbRate), 0.04, 0.01);
    EXPECT_NEAR(amplitude_at(r, 7500, kSbRate), 0.04, 0.01);
    EXPECT_LT(amplitude_at(r, 5000, kSbRate), 0.01);
    EXPECT_LT(amplitude_at(l, 7500, kSbRate), 0.01);
    // At a low card rate nothing folds back from above its band.
    auto low = input("demo");
    auto w = pull(*low, 80000, 1, 8000);
    EXPECT_LT(amplitude_at(w, 8000 - 5000, 8000), 0.005);
}

// A tone, sample for sample, is the plain rotation of four phasors a sample
// apart, one at a time, from an exact phase at each chunk of 256 frames:
// the oscillator's vector registers and its remembered rotation change no
// bit, at the frequencies and rates of a table.
std::vector<float> plain_tone(double hz, double rate, double level, size_t frames) {
    constexpr double kTwoPi = 6.283185307179586476925286766559;
    std::vector<float> out(frames, 0.0f);
    double phase = 0;
    for (size_t start = 0; start < frames; start += 256) {
        const size_t n = std::min<size_t>(256, frames - start);
        float* o = out.data() + start;
        const double g = level * host::band_gain(hz, rate);
        const double step = hz / rate;
        if (g > 0) {
            const double cr = std::cos(kTwoPi * step), ci = std::sin(kTwoPi * step);
            double re[4], im[4];
            re[0] = g * std::cos(kTwoPi * phase);
            im[0] = g * std::sin(kTwoPi * phase);
            for (int k = 1; k < 4; ++k) {
                re[k] = re[k - 1] * cr - im[k - 1] * ci;
                im[k] = re[k - 1] * ci + im[k - 1] * cr;
            }
            const double c2r = cr * cr - ci * ci, c2i = 2 * cr * ci;
            const double c4r = c2r * c2r - c2i * c2i, c4i = 2 * c2r * c2i;
            size_t i = 0;
            for (; i + 4 <= n; i += 4) {
                for (int k = 0; k < 4; ++k) {
                    o[i + k] += float(im[k]);
                    const double nr = re[k] * c4r - im[k] * c4i;
                    im[k] = re[k] * c4i + im[k] * c4r;
                    re[k] = nr;
                }
            }
            for (int k = 0; i < n; ++i, ++k) o[i] += float(im[k]);
        }
        phase += step * double(n);
        phase -= std::floor(phase);
    }
    return out;
}

TEST(HostAudioSources, ToneIsThePlainPhasorRotation) {
    struct Case {
        const char* spec;
        double hz, level, rate;
    };
    const Case cases[] = {
        {"tone:1000", 1000, 0.5, kSbRate},           {"tone:1000", 1000, 0.5, 44192},
        {"tone:440:0.25", 440, 0.25, 11025},         {"tone:21000:1", 21000, 1, 44100},
        {"tone:21900:1", 21900, 1, 45454},           {"tone:3.5:0.1", 3.5, 0.1, 8000},
        {"tone:12345.678", 12345.678, 0.5, kSbRate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.spec << " at " << c.rate);
        const size_t frames = 5 * 256 + 77;
        const auto expected = plain_tone(c.hz, c.rate, c.level, frames);
        auto whole = input(c.spec);
        EXPECT_EQ(pull(*whole, frames, 1, c.rate), expected);
    }
}

class HostFileSource : public testing::Test {
  protected:
    void SetUp() override { dir_ = testing::TempDir(); }
    std::string make(const std::string& name, const std::string& sox_args) {
        std::string path = dir_ + name;
        std::string cmd = "sox -n " + sox_args.substr(0, sox_args.find('|')) + " " + path + " " +
                          sox_args.substr(sox_args.find('|') + 1);
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        files_.push_back(path);
        return path;
    }
    void TearDown() override {
        for (auto& f : files_) std::remove(f.c_str());
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(HostFileSource, StereoWavIsResampledToTheCardRate) {
    // 44.1 kHz, left 1 kHz, right 2.5 kHz, both at half scale, 1 s long.
    std::string wav =
        make("host_stereo.wav", "-r 44100 -c 2 -b 16|synth 1 sine 1000 sine 2500 vol 0.5");
    auto in = input("file:" + wav);
    auto v = pull(*in, size_t(1.2 * kSbRate), 2, kSbRate);
    auto l = channel(v, 2, 0), r = channel(v, 2, 1);
    size_t a = size_t(0.1 * kSbRate), b = size_t(0.9 * kSbRate);
    EXPECT_NEAR(zero_crossing_hz(l, kSbRate, a, b), 1000, 0.05);
    EXPECT_NEAR(zero_crossing_hz(r, kSbRate, a, b), 2500, 0.1);
    EXPECT_NEAR(rms(l, a, b) * std::sqrt(2.0), 0.5, 0.005);
    EXPECT_NEAR(rms(r, a, b) * std::sqrt(2.0), 0.5, 0.005);
    // After its end the file is silence.
    EXPECT_EQ(rms(l, size_t(1.05 * kSbRate)), 0.0);
    auto more = pull(*in, 1000, 2, kSbRate);
    EXPECT_EQ(rms(more), 0.0);
}

// Sound made here or read from a file has no pace of its own; a stream
// brings the sound as its writer makes it, and so does a pair with one.
TEST_F(HostFileSource, OnlyAStreamKeepsAPaceOfItsOwn) {
    const std::string wav = make("host_pace.wav", "-r 22050 -c 1 -b 16|synth 0.2 sine 500");
    const std::string fifo = dir_ + "host_pace.fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    files_.push_back(fifo);
    std::FILE* src = std::fopen(wav.c_str(), "rb");
    ASSERT_NE(src, nullptr);
    std::vector<char> bytes(1 << 16);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), src));
    std::fclose(src);
    // The writer: the stream's open waits for its first bytes. The reader
    // may close the stream before all of it is written: the writer then
    // sees EPIPE, not a SIGPIPE that ends the test (a signal raised by a
    // write goes to the thread that wrote, and is held there).
    std::thread writer([&] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::FILE* out = std::fopen(fifo.c_str(), "wb");
        if (!out) return;
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    });
    const struct {
        std::string spec;
        bool own_pace;
    } cases[] = {
        {"tone:1000", false},
        {"demo", false},
        {"file:" + wav, false},
        {"tone:1000|file:" + wav, false},
        {"tone:1000|file:" + fifo, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        EXPECT_EQ(input(c.spec)->keeps_own_pace(), c.own_pace);
    }
    writer.join();
}

TEST_F(HostFileSource, MonoFlacFeedsBothSidesAtAnyRate) {
    std::string flac = make("host_mono.flac", "-r 48000 -c 1 -b 16|synth 2 sine 440 vol 0.25");
    auto in = input("file:" + flac);
    // The card changes its rate half way, as the program does.
    auto first = pull(*in, 11025 / 2, 2, 11025);
    auto v = pull(*in, size_t(kSbRate), 2, kSbRate);
    auto l = channel(v, 2, 0), r = channel(v, 2, 1);
    EXPECT_EQ(l, r);
    EXPECT_NEAR(zero_crossing_hz(l, kSbRate, 1000), 440, 0.05);
    EXPECT_NEAR(rms(l, 1000) * std::sqrt(2.0), 0.25, 0.003);
    auto f = channel(first, 2, 0);
    EXPECT_NEAR(zero_crossing_hz(f, 11025, 1000), 440, 0.1);
    // Mono card: the average of the sides, which is the signal itself.
    auto m = input("file:" + flac);
    auto x = pull(*m, 20000, 1, kSbRate);
    EXPECT_NEAR(zero_crossing_hz(x, kSbRate, 2000), 440, 0.1);
}

TEST_F(HostFileSource, EndedOnceTheCardHasHeardTheFileToItsEnd) {
    std::string wav = make("host_end.wav", "-r 8000 -c 1 -b 16|synth 0.5 sine 300");
    // 0.5 s at the card's rate; the resampler may add a few frames.
    const size_t length = size_t(0.5 * kSbRate);
    // NOLINTBEGIN(performance-inefficient-string-concatenation): a table of inputs
    for (const std::string& spec :
         {"file:" + wav, "tone:100|file:" + wav, "file:" + wav + "|file:" + wav}) {
        // NOLINTEND(performance-inefficient-string-concatenation)
        auto in = input(spec);
        EXPECT_TRUE(in->has_end()) << spec;
        pull(*in, length - 200, 1, kSbRate);
        EXPECT_FALSE(in->ended()) << spec;
        pull(*in, 400, 1, kSbRate);
        EXPECT_TRUE(in->ended()) << spec;
    }
    for (const char* endless : {"tone:100", "demo", "silence", "noise|tone:50"}) {
        auto in = input(endless);
        EXPECT_FALSE(in->has_end()) << endless;
        pull(*in, 100000, 1, kSbRate);
        EXPECT_FALSE(in->ended()) << endless;
    }
}

// The file's samples are handed out in runs of what the resampler made;
// reads of any size, down to one frame at a time, hear the same sound, up
// to and past the end of the file, on a mono and a stereo card.
TEST_F(HostFileSource, ReadsOfAnySizeHearTheSameSamples) {
    std::string wav =
        make("host_sizes.wav", "-r 44100 -c 2 -b 16|synth 0.3 sine 1000 sine 2500 vol 0.5");
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const size_t total = size_t(0.35 * kSbRate);
        auto whole = input("file:" + wav);
        const auto reference = pull(*whole, total, channels, kSbRate);
        for (size_t size : {size_t(1), size_t(7), size_t(255), size_t(4099)}) {
            SCOPED_TRACE(size);
            auto in = input("file:" + wav);
            std::vector<float> got;
            while (got.size() < reference.size()) {
                const size_t n = std::min(size, (reference.size() - got.size()) / size_t(channels));
                auto part = pull(*in, n, channels, kSbRate);
                got.insert(got.end(), part.begin(), part.end());
            }
            ASSERT_EQ(got, reference);
        }
    }
}

}  // namespace

namespace {

// A capture device whose crystal runs `ppm` fast against the host's clock,
// delivering 1 kHz (of its own time) in bursts of `burst` frames, while a
// card pulls 512-frame blocks at 45454 Hz on the emulated clock, which
// follows the host's. The fifo reads the simulated host clock, so minutes
// run in a moment. `late`: a delivery comes this much after its burst is
// complete (a sound server's thread that is not scheduled at once).
// `stall_at` (seconds) and `stall`: the whole process stops (no delivery
// is taken, the card does not pull), then the emulated clock catches up at
// twice the host's speed while what arrived meanwhile waits in the queue.
// `quiets`: the device (its server) delivers nothing for a while; of what
// it captured meanwhile the newest `kept` seconds come at once when it goes
// on (a rush), the rest is lost. `server_keeps`: of a
// stall of the process, the server holds this much and drops the older,
// and hands what it held over `rush_after` seconds after the process goes
// on (its thread's turn comes after the card's first pulls).
struct DriftOptions {
    size_t burst = 480;
    double settle = 5;
    bool keep = true;
    std::function<double(uint64_t delivery)> late{};
    double stall_at = -1, stall = 0;
    struct Quiet {
        double at, seconds, kept;
    };
    std::vector<Quiet> quiets{};
    double server_keeps = 1e9;
    double rush_after = 0;
};

struct DriftRun {
    std::vector<float> left;  // what the card heard (kept when asked)
    size_t min_level = SIZE_MAX, max_level = 0;
    uint64_t underruns = 0, late = 0;
    double stopped_silence = 0, longest_stop = 0;
    // The resampling ratio after `settle` seconds: its extremes.
    double min_ratio = 1e9, max_ratio = 0;
    double first_sound = -1;  // card seconds until the first sample heard
    double target = 0;        // the jitter buffer's target at the end, frames
    double max_target = 0;    // and its largest after the start
    // At each pull, on the host's time: what waits in the queue beyond its
    // target and the lag of the emulated clock, frames.
    std::vector<std::pair<double, double>> levels;
};

DriftRun drift_run(double ppm, double seconds, bool realtime, const DriftOptions& o = {}) {
    double t = 0, card_t = 0;
    host::CaptureFifo fifo(
        48000, realtime, [&t] { return t; }, [&t, &card_t] { return t - card_t; });
    DriftRun run;
    const double device_rate = 48000 * (1 + ppm * 1e-6);
    double device_phase = 0;
    uint64_t captured = 0, pulled = 0, deliveries = 0;
    std::vector<float> block(2 * 512), burst_frames;
    struct Pending {
        double at;
        std::vector<float> frames;
    };
    std::vector<Pending> waiting;
    for (; t < seconds; t += 0.001) {
        const bool stopped = t >= o.stall_at && t < o.stall_at + o.stall;
        uint64_t due = uint64_t(t * device_rate) / o.burst * o.burst;
        if (due > captured) {
            burst_frames.clear();
            for (; captured < due; ++captured) {
                float v = float(0.5 * std::sin(2 * kPi * device_phase));
                device_phase = std::fmod(device_phase + 1000.0 / 48000, 1.0);
                burst_frames.push_back(v);
                burst_frames.push_back(-v);
            }
            double at = t + (o.late ? o.late(deliveries++) : 0);
            for (const DriftOptions::Quiet& q : o.quiets) {
                const double end = q.at + q.seconds;
                // The server holds the newest of the quiet and hands it
                // over when it goes on; the older is lost.
                if (t >= q.at && t < end) at = t >= end - q.kept ? end : -1;
            }
            if (o.stall > 0 && t >= o.stall_at && t < o.stall_at + o.stall - o.server_keeps)
                at = -1;  // older than what the server keeps of a stopped client
            if (o.stall > 0 && at >= 0 && t >= o.stall_at && t < o.stall_at + o.stall)
                at = o.stall_at + o.stall + o.rush_after;
            if (at >= 0) waiting.push_back(Pending{at, burst_frames});
        }
        // Deliveries in order, each when its time has come (and the
        // process runs), stamped with the time it is taken at.
        size_t taken = 0;
        while (!stopped && taken < waiting.size() && waiting[taken].at <= t + 1e-9) {
            fifo.push(waiting[taken].frames.data(), waiting[taken].frames.size() / 2, t);
            ++taken;
        }
        waiting.erase(waiting.begin(), waiting.begin() + ptrdiff_t(taken));
        if (stopped) continue;
        card_t = std::min(t, card_t + (t - card_t > 0.001 ? 0.002 : 0.001));
        while (double(pulled + 512) <= card_t * kSbRate) {
            fifo.pull(block.data(), 512, kSbRate);
            for (size_t i = 0; i < 512; ++i) {
                if (run.first_sound < 0 && block[2 * i] != 0)
                    run.first_sound = double(pulled + i) / kSbRate;
                if (o.keep) run.left.push_back(block[2 * i]);
            }
            pulled += 512;
            run.levels.emplace_back(
                t, double(fifo.level()) - (t - card_t) * 48000 - fifo.target_seconds() * 48000);
            if (fifo.started() || !realtime) {
                run.min_level = std::min(run.min_level, fifo.level());
                run.max_level = std::max(run.max_level, fifo.level());
                run.max_target = std::max(run.max_target, fifo.target_seconds() * 48000);
            }
            if (t >= o.settle) {
                run.min_ratio = std::min(run.min_ratio, fifo.ratio());
                run.max_ratio = std::max(run.max_ratio, fifo.ratio());
            }
        }
    }
    run.underruns = fifo.underruns();
    run.late = fifo.late_deliveries();
    run.stopped_silence = fifo.stopped_silence();
    run.longest_stop = fifo.longest_stop();
    run.target = fifo.target_seconds() * 48000;
    return run;
}

// The longest distance between two upward zero crossings of the card's
// tone (after its first second) from the period the device's clock gives
// them, in samples: a dropped or doubled stretch shows as a period off by
// far more than the resampler's steering.
double worst_period_error(const std::vector<float>& x, double ppm, double from = 1.0) {
    const double want = kSbRate / (1000 * (1 + ppm * 1e-6));
    double prev = -1, worst = 0;
    for (size_t i = size_t(from * kSbRate) + 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            double at = double(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (prev >= 0) worst = std::max(worst, std::abs(at - prev - want));
            prev = at;
        }
    }
    return worst;
}

// The longest stretch in which the card heard no sound (a value held, or
// silence) after it first heard some, in the card's seconds, and where it
// ended.
std::pair<double, double> longest_silence(const std::vector<float>& x) {
    size_t i = 1;
    // The resampler's output of silence is a few bits off zero.
    auto quiet = [&x](size_t k) {
        return x[k] == x[k - 1] || (std::abs(x[k]) < 1e-4f && std::abs(x[k - 1]) < 1e-4f);
    };
    while (i < x.size() && quiet(i)) ++i;
    size_t longest = 0, end = 0, run = 0;
    for (; i < x.size(); ++i) {
        run = quiet(i) ? run + 1 : 0;
        if (run > longest) longest = run, end = i;
    }
    return {double(longest) / kSbRate, double(end) / kSbRate};
}

TEST(HostCaptureFifo, RealtimeAbsorbsDriftWithoutAGlitch) {
    for (double ppm : {-2000.0, -100.0, 0.0, 300.0, 2000.0}) {
        DriftRun run = drift_run(ppm, 60, true);
        EXPECT_EQ(run.underruns, 0u) << ppm;
        // The queue never runs dry and stays near its target: a block's
        // worth and a burst above it at most ...
        EXPECT_LT(run.max_level, run.max_target + 540 + 480 + 200) << ppm;
        // ... and the tone goes on without a dropped or doubled stretch:
        // every period (after the start) has the length the device's clock
        // gives it, to a small fraction of a sample.
        const double want = kSbRate / (1000 * (1 + ppm * 1e-6));
        EXPECT_LT(worst_period_error(run.left, ppm), 0.5 * want * 5e-3 + 0.05) << ppm;
    }
}

// Ten minutes of a device 2000 ppm off either way, delivering in SDL's
// fragments of 128 frames (what the microphone asks SDL for) and in a sound
// server's chunks of 1024: once settled (5 s), the ratio stays within 50
// ppm, and the queue neither runs dry nor fills.
TEST(HostCaptureFifo, SettledRatioStandsStillForTenMinutes) {
    for (size_t burst : {128u, 1024u}) {
        for (double ppm : {-2000.0, 2000.0}) {
            DriftOptions o;
            o.burst = burst;
            o.keep = false;
            DriftRun run = drift_run(ppm, 600, true, o);
            SCOPED_TRACE(testing::Message() << ppm << " ppm, bursts of " << burst);
            EXPECT_EQ(run.underruns, 0u);
            EXPECT_LT(run.max_level, run.max_target + 540 + burst + 200);
            EXPECT_LT((run.max_ratio - run.min_ratio) / run.min_ratio, 50e-6)
                << run.min_ratio << " .. " << run.max_ratio;
            // The ratio is the card's rate over the device's.
            double exact = kSbRate / (48000 * (1 + ppm * 1e-6));
            EXPECT_NEAR(run.max_ratio / exact, 1, 100e-6);
        }
    }
}

// The jitter buffer holds what the device's rhythm needs and no more: the
// longest wait between deliveries less the average wait, and a margin. A
// server's chunks of 1024 frames (21.3 ms) need about 14 ms; SDL's
// fragments of 128 little more than the floor; a server thread that comes
// 15 ms late now and then needs that much more, and once it has been seen
// the queue does not run dry under it.
TEST(HostCaptureFifo, TheJitterBufferFollowsTheDevicesRhythm) {
    const double margin = host::CaptureFifo::kTargetMarginSeconds * 48000;
    const double floor = host::CaptureFifo::kTargetFloorSeconds * 48000;
    struct Case {
        size_t burst;
        double late_ms;  // every seventh delivery late by this much
    };
    for (const Case& c : {Case{128, 0}, Case{1024, 0}, Case{1024, 15}}) {
        // Of seven waits, one is longer by the lateness, the next shorter.
        const double g = double(c.burst), late = c.late_ms * 48;
        const double average =
            (5 * g * g + (g + late) * (g + late) + (g - late) * (g - late)) / (2 * 7 * g);
        const double need = g + late - average;
        DriftOptions o;
        o.burst = c.burst;
        o.keep = false;
        // The late ones from the sixth second on: the first of them finds
        // the queue ready for the rhythm before, and may run it dry once.
        if (c.late_ms > 0)
            o.late = [&c](uint64_t n) { return n > 300 && n % 7 == 3 ? c.late_ms / 1000 : 0.0; };
        DriftRun run = drift_run(300, 30, true, o);
        SCOPED_TRACE(testing::Message() << "bursts of " << c.burst << ", late " << c.late_ms);
        EXPECT_LE(run.underruns, c.late_ms > 0 ? 1u : 0u);
        EXPECT_NEAR(run.target, std::max(floor, need + margin), 0.05 * need + 24);
    }
}

// The process stops for half a second (descheduled, or SIGSTOP): the card
// does not pull meanwhile, and catches up afterwards at twice the host's
// speed. What arrived during the stop waits in the queue: the card hears
// the tone without a break, the queue does not run dry, no sound is
// dropped, and the ratio does not move for it (the backlog is the card's
// lag, not an error of the queue's).
TEST(HostCaptureFifo, AStallOfTheProcessLosesNothing) {
    for (size_t burst : {128u, 1024u}) {
        DriftOptions o;
        o.burst = burst;
        o.stall_at = 8;
        o.stall = 0.5;
        DriftRun run = drift_run(-700, 14, true, o);
        SCOPED_TRACE(testing::Message() << "bursts of " << burst);
        EXPECT_EQ(run.underruns, 0u);
        const double want = kSbRate / (1000 * (1 - 700e-6));
        EXPECT_LT(worst_period_error(run.left, -700), 0.5 * want * 5e-3 + 0.05);
        EXPECT_LT((run.max_ratio - run.min_ratio) / run.min_ratio, 50e-6)
            << run.min_ratio << " .. " << run.max_ratio;
        // The stall does not teach the jitter buffer to wait half a second.
        EXPECT_LT(run.target, 0.03 * 48000);
    }
}

// The sound server stops delivering for a while (stopped, its thread not
// scheduled, killed and started again) and then goes on, perhaps with a
// rush of what it held meanwhile, perhaps while the process is stopped
// too: in every order of rush and silence the card hears silence for no
// longer than the server was quiet (and 100 ms), then the tone again
// without a break, the queue never holds more than it may, and 5 s after
// the last of it the queue is back at its target. The queue's running dry
// then is the server's silence: no delivery came late.
TEST(HostCaptureFifo, AnyOrderOfRushAndSilenceIsHeardAsItCame) {
    using Q = DriftOptions::Quiet;
    struct Case {
        const char* what;
        std::vector<Q> quiets;
        double stall_at = -1, stall = 0;
    };
    const Case cases[] = {
        {"silence of 0.2 s", {{8, 0.2, 0}}},
        {"silence of 0.8 s", {{8, 0.8, 0}}},
        {"silence of 5 s", {{8, 5, 0}}},
        {"silence of 0.8 s, then all of it at once", {{8, 0.8, 0.8}}},
        {"silence of 1 s, then its last 0.3 s at once", {{8, 1, 0.3}}},
        {"silence of 5 s, then 2.5 s of it at once", {{8, 5, 2.5}}},
        {"a rush, then silence", {{8, 0.3, 0.3}, {8.3, 1, 0}}},
        {"silence, a rush, silence", {{8, 0.5, 0}, {8.5, 0.05, 0.05}, {8.55, 0.8, 0}}},
        {"silence through a stop of the process", {{7.8, 1.5, 0}}, 8, 1},
        {"a stop of the process, then silence", {{8.5, 1, 0.2}}, 8, 0.5},
        {"silence, then a stop of the process", {{8, 0.6, 0}}, 8.6, 0.7},
    };
    for (size_t burst : {128u, 1024u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", bursts of " << burst);
            DriftOptions o;
            o.burst = burst;
            o.quiets = c.quiets;
            o.stall_at = c.stall_at;
            o.stall = c.stall;
            double end = std::max(c.stall_at + c.stall, 0.0), quiet = 0;
            for (const Q& q : c.quiets) {
                end = std::max(end, q.at + q.seconds);
                quiet += q.seconds;
            }
            DriftRun run = drift_run(-300, end + 7, true, o);
            ASSERT_LE(double(run.max_level),
                      (host::CaptureFifo::kMaxSeconds + c.stall) * 48000 + 4096);
            auto [silence, until] = longest_silence(run.left);
            EXPECT_LE(silence, std::max(quiet, c.stall) + 0.1) << "until " << until;
            // The card's clock is level with the host's again a moment
            // after a stop of the process (it catches up at twice the
            // speed).
            const double back = end + c.stall + 0.1;
            const double want = kSbRate / (1000 * (1 - 300e-6));
            EXPECT_LT(worst_period_error(run.left, -300, back), 0.5 * want * 5e-3 + 0.05);
            double worst = 0;
            for (auto [t, beyond] : run.levels)
                if (t >= end + 5) worst = std::max(worst, std::abs(beyond));
            EXPECT_LT(worst, 540 + double(burst) + 200);
        }
    }
}

// A delivery comes late (the server's thread was not scheduled) and those
// after it come with it: the queue may run dry once and then holds what
// came in the rush; within 5 s it is back at its target (the trim alone
// would take minutes), and the tone goes on without a break from then on.
TEST(HostCaptureFifo, AfterALateDeliveryTheQueueIsBackAtItsTargetSoon) {
    for (size_t burst : {128u, 1024u}) {
        for (double late_ms : {30.0, 80.0}) {
            SCOPED_TRACE(testing::Message() << "late by " << late_ms << " ms, bursts of " << burst);
            DriftOptions o;
            o.burst = burst;
            const uint64_t at = uint64_t(8 * 48000 / burst);
            o.late = [&](uint64_t n) { return n == at ? late_ms / 1000 : 0.0; };
            DriftRun run = drift_run(200, 16, true, o);
            EXPECT_LE(run.underruns, 1u);
            double worst = 0;
            for (auto [t, beyond] : run.levels)
                if (t >= 13) worst = std::max(worst, std::abs(beyond));
            EXPECT_LT(worst, 540 + double(burst) + 200);
            const double want = kSbRate / (1000 * (1 + 200e-6));
            EXPECT_LT(worst_period_error(run.left, 200, 13), 0.5 * want * 5e-3 + 0.05);
        }
    }
}

// The program is stopped (SIGSTOP) for up to the queue's length: the card
// hears silence for what the server did not keep of that time, then what it
// kept and what came since, in order and without a break, and the queue
// does not run dry while the card catches up. Longer: the queue keeps its
// newest 2 s, and the card hears the rest as silence at once.
TEST(HostCaptureFifo, AStoppedProgramHearsWhatTheServerKept) {
    struct Case {
        double stop, server_keeps, rush_after = 0;
    };
    const Case cases[] = {
        {1.9, 1e9},
        {2, 0.13},
        {1, 0.5},
        {3.5, 1e9},
        // A short stop: the server's thread hands over what it kept a few
        // milliseconds after the card has begun to catch up.
        {0.1, 0.13, 0.005},
        {0.1, 0.13, 0.015},
        {0.11, 0.13, 0.01},
        {0.3, 0.13, 0.01},
    };
    for (size_t burst : {128u, 1024u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "a stop of " << c.stop << " s, the server keeps "
                                            << c.server_keeps << " s and hands it over "
                                            << c.rush_after << " s after, bursts of " << burst);
            DriftOptions o;
            o.burst = burst;
            o.stall_at = 8;
            o.stall = c.stop;
            o.server_keeps = c.server_keeps;
            o.rush_after = c.rush_after;
            DriftRun run = drift_run(-300, 8 + 2 * c.stop + 3, true, o);
            const double kept = std::min({c.stop, c.server_keeps, host::CaptureFifo::kMaxSeconds});
            const double silent = c.stop - kept;
            auto [silence, until] = longest_silence(run.left);
            EXPECT_NEAR(silence, silent, 0.08) << "until " << until;
            // Waiting for the server's thread, the card (catching up at
            // twice the speed) hears a few milliseconds of silence at
            // most: far less than a column of the picture.
            if (c.rush_after > 0) {
                EXPECT_LE(silence, silent + 2 * c.rush_after + 0.005);
            }
            EXPECT_NEAR(run.stopped_silence, silent, 0.08);
            EXPECT_EQ(run.underruns, 0u);
            EXPECT_EQ(run.late, 0u);
            const double want = kSbRate / (1000 * (1 - 300e-6));
            // (The resampler's filter rings for a few milliseconds before
            // the sound comes on again.)
            EXPECT_LT(worst_period_error(run.left, -300,
                                         silent > 0.01 || c.rush_after > 0 ? until + 0.02 : 1.0),
                      0.5 * want * 5e-3 + 0.05);
        }
    }
}

TEST(HostCaptureFifo, SoundFromTheFirstBlocks) {
    DriftRun run = drift_run(0, 1, true);
    // Silent only until the queue first holds its target (and the first
    // burst came): a few milliseconds, not the queue's length.
    EXPECT_GE(run.first_sound, 0);
    EXPECT_LT(run.first_sound, 0.05);
    size_t from = size_t((run.first_sound + 0.01) * kSbRate);
    EXPECT_NEAR(rms(run.left, from) * std::sqrt(2.0), 0.5, 0.01);
}

// The card stops pulling for a while (a change of rate: capture stopped
// and started again): when it comes back it hears what is playing now, not
// what waited in the queue.
TEST(HostCaptureFifo, ARestartHearsThePresent) {
    double t = 0;
    host::CaptureFifo fifo(48000, true, [&t] { return t; });
    std::vector<float> burst(2 * 480), block(2 * 512);
    uint64_t captured = 0, pulled = 0;
    for (; t < 6; t += 0.001) {
        uint64_t due = uint64_t(t * 48000) / 480 * 480;
        for (; captured < due; captured += 480) {
            // Each burst carries the time it was captured at.
            std::fill(burst.begin(), burst.end(), float(double(captured) / 48000 / 10));
            fifo.push(burst.data(), 480);
        }
        bool paused = t >= 2 && t < 4.5;
        if (!paused && double(pulled + 512) <= t * kSbRate && t * kSbRate - double(pulled) > 4096) {
            // As the Sound Blaster does at the start of a transfer: the sound
            // since the last one passes unrecorded, a second of it at most.
            size_t skip = std::min<size_t>(size_t(t * kSbRate) - pulled, size_t(kSbRate));
            std::vector<float> skipped(2 * skip);
            fifo.pull(skipped.data(), skip, kSbRate);
            pulled = uint64_t(t * kSbRate) / 512 * 512;
        }
        while (!paused && double(pulled + 512) <= t * kSbRate) {
            pulled += 512;
            fifo.pull(block.data(), 512, kSbRate);
        }
        if (t >= 4.6 && t < 4.601) {
            // 100 ms after the restart the card hears sound of at most 100 ms ago.
            EXPECT_NEAR(block[0] * 10, t, 0.1);
        }
    }
    EXPECT_LT(double(fifo.level()), fifo.target_seconds() * 48000 + 540 + 480 + 200);
}

TEST(HostCaptureFifo, FastClockHearsWhatArrivedThenSilence) {
    host::CaptureFifo fifo(48000, false);
    std::vector<float> burst(2 * 4800, 0.25f);
    fifo.push(burst.data(), 4800);  // 100 ms
    std::vector<float> out(2 * 45454);
    fifo.pull(out.data(), 45454, kSbRate);  // a second
    auto l = channel(out, 2, 0);
    // About 100 ms of signal (less the resampler's delay), then silence.
    EXPECT_NEAR(l[2000], 0.25f, 1e-3);
    EXPECT_NEAR(l[4000], 0.25f, 1e-3);
    EXPECT_EQ(l[6000], 0.0f);
    EXPECT_EQ(l.back(), 0.0f);
}

TEST(HostCaptureFifo, AMonoCardHasOneChannelResampledTheAverageOfBoth) {
    // Two queues fed the same stereo sound (different on each side): the
    // one a mono card pulls resamples one channel, and what it gives is the
    // average of what the other gives for both sides, at any point.
    host::CaptureFifo mono(48000, false), stereo(48000, false);
    std::vector<float> in(2 * 48000);
    for (size_t i = 0; i < 48000; ++i) {
        in[2 * i] = float(0.5 * std::sin(2 * M_PI * 1000 * double(i) / 48000));
        in[2 * i + 1] = float(0.3 * std::sin(2 * M_PI * 3100 * double(i) / 48000));
    }
    mono.push(in.data(), 48000);
    stereo.push(in.data(), 48000);
    std::vector<float> one(4096), both(2 * 4096);
    for (int block = 0; block < 8; ++block) {
        mono.pull(one.data(), 4096, kSbRate, 1);
        stereo.pull(both.data(), 4096, kSbRate, 2);
        for (size_t i = 0; i < 4096; ++i)
            ASSERT_NEAR(one[i], 0.5f * (both[2 * i] + both[2 * i + 1]), 1e-5)
                << "block " << block << ", frame " << i;
    }
    EXPECT_EQ(mono.resampled_channels(), 1);
    EXPECT_EQ(stereo.resampled_channels(), 2);
    // Its queue moved on as the other's did.
    EXPECT_EQ(mono.level(), stereo.level());
}

}  // namespace
