// A sound file's frames on their way to the card: the vectorised
// conversions against the plain loops and libsndfile's own float decoding,
// a whole file input against the plain path (every frame decoded as
// floats, channels taken one by one, the resampler fed in one piece), and
// the file read and resampled ahead of the card against the same made in
// step with the card's reads, through changes of the card's rate and
// channels.
#include "platform/host/file_frames.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/audio_sources.h"
#include "platform/host/config.h"
#include "platform/host/file_input.h"
#include "platform/host/resampler.h"

namespace {

constexpr double kSbRate = 1000000.0 / 22;  // the Sound Blaster at "44100"
// Rates the cards take: the Sound Blaster's 1000000 / (256 - tc), the PAS
// card's 1193180 / divisor.
constexpr double kCardRates[] = {kSbRate,        1000000.0 / 165, 1000000.0 / 45,
                                 1193180.0 / 27, 1193180.0 / 149, 8000.0};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

void put16(std::string& s, unsigned v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}
void put32(std::string& s, unsigned v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// A 16-bit mono WAV written byte by byte, not by the library under test.
std::string write_pcm16_wav(const std::string& path, const std::vector<int16_t>& samples) {
    std::string s = "RIFF";
    const unsigned data = unsigned(samples.size() * 2);
    put32(s, 36 + data);
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, 1);  // PCM
    put16(s, 1);  // mono
    put32(s, 44100);
    put32(s, 44100 * 2);
    put16(s, 2);
    put16(s, 16);
    s += "data";
    put32(s, data);
    for (int16_t v : samples) put16(s, unsigned(uint16_t(v)));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_TRUE(f);
    if (f) {
        std::fwrite(s.data(), 1, s.size(), f);
        std::fclose(f);
    }
    return path;
}

TEST(HostFileFrames, SixteenBitSamplesAreWhatLibsndfileDecodes) {
    std::vector<int16_t> every;
    for (int v = -32768; v <= 32767; ++v) every.push_back(int16_t(v));
    const std::string path = write_pcm16_wav(testing::TempDir() + "every16.wav", every);
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_TRUE(f) << sf_strerror(nullptr);
    std::vector<float> decoded(every.size());
    ASSERT_EQ(sf_readf_float(f, decoded.data(), sf_count_t(decoded.size())),
              sf_count_t(decoded.size()));
    sf_close(f);
    std::remove(path.c_str());
    // At every length, so that the vector body and the tail are both seen.
    for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(33), every.size()}) {
        SCOPED_TRACE(n);
        std::vector<float> ours(n, -9.0f);
        host::pcm16_to_float(every.data(), ours.data(), n);
        EXPECT_TRUE(
            same_bits(ours, std::vector<float>(decoded.begin(), decoded.begin() + long(n))));
    }
}

// The plain forms: every frame to a stereo pair, a mono card the average.
std::vector<float> plain_stereo(const std::vector<float>& in, size_t ch, size_t n) {
    std::vector<float> out(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = in[i * ch];
        out[2 * i + 1] = ch > 1 ? in[i * ch + 1] : in[i * ch];
    }
    return out;
}
std::vector<float> plain_mono(const std::vector<float>& in, size_t ch, size_t n) {
    const std::vector<float> st = plain_stereo(in, ch, n);
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = 0.5f * (st[2 * i] + st[2 * i + 1]);
    return out;
}

TEST(HostFileFrames, ChannelsForEitherCardAreThePlainLoops) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> sample(-1.5f, 1.5f);
    const float specials[] = {
        std::numeric_limits<float>::infinity(),    -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(),   std::numeric_limits<float>::max(),
        -std::numeric_limits<float>::denorm_min(), -0.0f};
    for (size_t ch : {1, 2, 3, 6}) {
        for (size_t n : {0, 1, 5, 64, 4099}) {
            SCOPED_TRACE(testing::Message() << ch << " channels, " << n << " frames");
            std::vector<float> in(ch * n + 1);
            for (float& v : in) v = sample(rng);
            for (size_t k = 0; k < std::size(specials) && k < in.size(); ++k)
                in[(k * 7919) % in.size()] = specials[k];
            std::vector<float> mono(n), stereo(2 * n);
            host::mix_to_mono(in.data(), ch, mono.data(), n);
            host::to_stereo(in.data(), ch, stereo.data(), n);
            EXPECT_TRUE(same_bits(mono, plain_mono(in, ch, n)));
            EXPECT_TRUE(same_bits(stereo, plain_stereo(in, ch, n)));
        }
    }
}

// The whole file, decoded as floats and resampled in one piece.
std::vector<float> plain_path(const std::string& path, int card_channels, double rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_TRUE(f);
    if (!f) return {};
    std::vector<float> raw(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, raw.data(), info.frames);
    sf_close(f);
    const size_t n = size_t(info.frames);
    const std::vector<float> in = card_channels == 1 ? plain_mono(raw, size_t(info.channels), n)
                                                     : plain_stereo(raw, size_t(info.channels), n);
    host::Resampler s(unsigned(card_channels), host::quality_for_bits(16),
                      double(info.samplerate) / rate);
    std::vector<float> out(size_t(double(n) * rate / info.samplerate + 4096) * card_channels);
    size_t used = 0;
    const size_t made = s.process(in.data(), n, &used, out.data(), out.size() / card_channels);
    EXPECT_EQ(used, n);
    const size_t more = s.process(nullptr, 0, nullptr, out.data() + made * card_channels,
                                  out.size() / card_channels - made);
    out.resize((made + more) * card_channels);
    return out;
}

struct SoxFile {
    const char* name;
    const char* sox;  // format | effects
};

// Files of each kind the decoder reads (16-bit mono and stereo, 24-bit,
// float, FLAC), made by sox.
constexpr SoxFile kFiles[] = {
    {"mono16.wav", "-r 44100 -c 1 -b 16|synth 1.3 sine 100-9000 vol 0.7"},
    {"stereo16.wav", "-r 48000 -c 2 -b 16|synth 0.9 sine 1000 sine 2500 vol 0.5"},
    {"three24.wav", "-r 22050 -c 3 -b 24|synth 0.7 sine 300 sine 500 sine 700"},
    {"float.wav", "-r 44100 -c 1 -b 32 -e floating-point|synth 0.6 sine 440 vol 1.2"},
    {"mono16.flac", "-r 32000 -c 1 -b 16|synth 0.8 sine 2000"},
};

// Each test's files have names of their own: the tests run side by side.
std::string test_path(const char* name) {
    return testing::TempDir() + testing::UnitTest::GetInstance()->current_test_info()->name() +
           "_" + name;
}

std::string make_file(const SoxFile& f) {
    std::string path = test_path(f.name);
    const std::string spec = f.sox;
    const std::string cmd = "sox -n " + spec.substr(0, spec.find('|')) + " " + path + " " +
                            spec.substr(spec.find('|') + 1) + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

TEST(HostFileFrames, AFileIsHeardAsThePlainPathMakesIt) {
    for (const SoxFile& c : kFiles) {
        const std::string path = make_file(c);
        for (int channels : {1, 2}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << channels << " channels");
            const std::vector<float> expected = plain_path(path, channels, kSbRate);
            std::string err;
            auto in = host::make_audio_input(*host::parse_input("file:" + path, &err),
                                             pc::ClockMode::Fast, &err);
            ASSERT_TRUE(in) << err;
            // In uneven pieces, past the end (silence there).
            std::vector<float> got;
            const size_t total = expected.size() / size_t(channels) + 300;
            for (size_t piece = 1; got.size() < total * size_t(channels); piece = piece * 3 + 1) {
                const size_t k = std::min(piece, total - got.size() / size_t(channels));
                std::vector<float> part(k * size_t(channels));
                in->read(part.data(), k, channels, kSbRate);
                got.insert(got.end(), part.begin(), part.end());
            }
            std::vector<float> want = expected;
            want.resize(got.size(), 0.0f);
            EXPECT_TRUE(same_bits(got, want));
        }
        std::remove(path.c_str());
    }
}

// The files of kFiles; one of three whole reads of the decoder, and two
// that end before the first block: shorter than one read, and no frames
// at all.
std::vector<std::string> test_files() {
    std::vector<std::string> paths;
    for (const SoxFile& f : kFiles) paths.push_back(make_file(f));
    auto tone = [](size_t n) {
        std::vector<int16_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = int16_t(12000 * std::sin(0.05 * double(i)));
        return v;
    };
    paths.push_back(write_pcm16_wav(test_path("reads.wav"), tone(3 * 4096)));
    paths.push_back(write_pcm16_wav(test_path("short.wav"), tone(1500)));
    paths.push_back(write_pcm16_wav(test_path("empty.wav"), {}));
    return paths;
}

// The card's blocks as plainly as they come: the whole file decoded as
// floats, taken 4096 frames at a time as the decoder reads it; each block
// what one run of the resampler makes, up to 4096 frames, from the frames
// it has not used yet; a new resampler goes on from the first frame the
// last one did not use, and after the file's last frame flushes what it
// holds.
class PlainBlocks {
  public:
    explicit PlainBlocks(const std::string& path) {
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        EXPECT_TRUE(f);
        if (!f) return;
        file_channels_ = size_t(info.channels);
        file_rate_ = double(info.samplerate);
        raw_.resize(size_t(info.frames) * file_channels_);
        sf_readf_float(f, raw_.data(), info.frames);
        sf_close(f);
    }
    PlainBlocks(const PlainBlocks&) = delete;
    PlainBlocks& operator=(const PlainBlocks&) = delete;

    void restart(double rate, unsigned channels) {
        channels_ = channels;
        resampler_ = std::make_unique<host::Resampler>(channels, host::quality_for_bits(16),
                                                       file_rate_ / rate);
    }
    std::vector<float> next() {
        std::vector<float> out(4096 * channels_);
        size_t made = 0;
        while (made == 0 && !ended_) {
            const size_t frames = raw_.size() / file_channels_;
            if (used_ == read_ && !at_end_) {
                const size_t more = std::min<size_t>(4096, frames - read_);
                read_ += more;
                at_end_ = more == 0;
            }
            const bool flushing = used_ == read_;
            const std::vector<float> slice(raw_.begin() + long(used_ * file_channels_),
                                           raw_.begin() + long(read_ * file_channels_));
            const std::vector<float> in = channels_ == 1
                                              ? plain_mono(slice, file_channels_, read_ - used_)
                                              : plain_stereo(slice, file_channels_, read_ - used_);
            size_t used = 0;
            made = resampler_->process(flushing ? nullptr : in.data(), read_ - used_, &used,
                                       out.data(), 4096);
            used_ += used;
            if (flushing && made == 0) ended_ = true;
        }
        out.resize(made * channels_);
        return out;
    }

  private:
    std::vector<float> raw_;
    size_t file_channels_ = 1;
    double file_rate_ = 44100;
    std::unique_ptr<host::Resampler> resampler_;
    unsigned channels_ = 1;
    size_t read_ = 0, used_ = 0;  // frames read from the decoder; used by resamplers
    bool at_end_ = false, ended_ = false;
};

struct OpenedFile {
    SNDFILE* file;
    SF_INFO info;
};
OpenedFile open_sound(const std::string& path) {
    OpenedFile f{nullptr, {}};
    f.file = sf_open(path.c_str(), SFM_READ, &f.info);
    EXPECT_TRUE(f.file) << path << ": " << sf_strerror(nullptr);
    return f;
}

std::unique_ptr<host::ResampledFile> resampled(const std::string& path,
                                               host::ResampledFile::Mode mode) {
    const OpenedFile f = open_sound(path);
    if (!f.file) return nullptr;
    return std::make_unique<host::ResampledFile>(
        f.file, f.info.channels, (f.info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16,
        double(f.info.samplerate), mode);
}

// A block as the card took it: its frames, or none for the end.
std::vector<float> take(host::ResampledFile& f, unsigned channels) {
    size_t frames = 0;
    const float* p = f.next(&frames);
    EXPECT_EQ(p == nullptr, frames == 0);
    return p ? std::vector<float>(p, p + frames * channels) : std::vector<float>{};
}

// Waits until the worker has made `want` blocks past the card; false when
// it has not in a long while.
bool wait_ready(const host::ResampledFile& f, size_t want) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (f.ready() < want) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The card's calls on the blocks: a restart for a rate and channel count,
// or a number of blocks taken.
struct Call {
    double rate;  // 0: take blocks
    unsigned channels;
    size_t blocks;
};

// The blocks with frames a resampler still gives after `calls`, counted
// in step on a file of its own.
size_t blocks_left(const std::string& path, const std::vector<Call>& calls) {
    auto f = resampled(path, host::ResampledFile::Mode::InStep);
    unsigned channels = 1;
    for (const Call& c : calls) {
        if (c.rate > 0) {
            channels = c.channels;
            f->restart(c.rate, c.channels);
        }
        for (size_t k = 0; k < c.blocks; ++k) take(*f, channels);
    }
    size_t n = 0;
    while (!take(*f, channels).empty()) ++n;
    return n;
}

// Scripts of the card's calls: a restart; blocks taken (kAll: through the
// end; kAllBut - k: all but the last k that hold frames); or a wait until
// the worker has run half its ring ahead of the card (or to the end). Each
// runs on every file: the blocks made ahead, those made in step and the
// plain ones, bit for bit, and the end in the same place.
TEST(HostResampledFile, BlocksMadeAheadAreThoseMadeInStepAndThePlainOnes) {
    constexpr int kAll = 1 << 20, kAllBut = -(1 << 20);
    struct Op {
        double rate;  // 0: no restart
        unsigned channels;
        int blocks;
        bool wait;
    };
    auto restart = [](double rate, unsigned channels) { return Op{rate, channels, 0, false}; };
    auto blocks = [](int n) { return Op{0, 0, n, false}; };
    const Op wait{0, 0, 0, true};
    struct Script {
        const char* what;
        std::vector<Op> ops;
    };
    const double sb = kSbRate, low = 8000.0, pas = 1193180.0 / 27;
    const Script scripts[] = {
        {"one rate, mono", {restart(sb, 1), blocks(kAll)}},
        {"one rate, stereo, the worker ahead from the start", {restart(sb, 2), wait, blocks(kAll)}},
        {"two restarts before a block", {restart(low, 1), restart(pas, 2), blocks(kAll)}},
        {"a new rate after the worker ran ahead",
         {restart(sb, 1), blocks(2), wait, restart(low, 1), wait, blocks(kAll)}},
        {"new channels only, the worker ahead",
         {restart(sb, 1), blocks(1), wait, restart(sb, 2), blocks(3), wait, restart(sb, 1),
          blocks(kAll)}},
        {"a change before the first block was taken, the worker ahead",
         {restart(sb, 2), wait, restart(pas, 1), blocks(kAll)}},
        {"changes block after block",
         {restart(sb, 1), blocks(1), restart(low, 2), blocks(1), restart(pas, 1), blocks(1),
          restart(sb, 2), blocks(kAll)}},
        {"a change with the end made and not taken",
         {restart(sb, 1), blocks(kAllBut - 1), wait, restart(low, 2), wait, blocks(kAll)}},
        {"a change after the last block, before the end is taken",
         {restart(pas, 2), blocks(kAllBut - 0), restart(sb, 1), blocks(kAll)}},
    };
    // One script on one file; a failure ends that script only.
    auto run = [](const std::string& path, const Script& script) {
        auto ahead = resampled(path, host::ResampledFile::Mode::Ahead);
        auto in_step = resampled(path, host::ResampledFile::Mode::InStep);
        ASSERT_TRUE(ahead && in_step);
        PlainBlocks plain(path);
        std::vector<Call> calls;
        unsigned channels = 1;
        bool end_taken = false;
        for (const Op& op : script.ops) {
            if (op.rate > 0) {
                ASSERT_TRUE(ahead->restart(op.rate, op.channels));
                ASSERT_TRUE(in_step->restart(op.rate, op.channels));
                plain.restart(op.rate, op.channels);
                channels = op.channels;
                end_taken = false;
                calls.push_back({op.rate, op.channels, 0});
            } else if (op.wait) {
                // The end counts as a block of its own.
                const size_t left = end_taken ? 0 : blocks_left(path, calls) + 1;
                EXPECT_TRUE(wait_ready(*ahead, std::min(host::ResampledFile::kAhead / 2, left)))
                    << "ready " << ahead->ready() << " of " << left;
            } else {
                size_t n = size_t(op.blocks);
                if (op.blocks < 0) {
                    const size_t left = blocks_left(path, calls);
                    const size_t but = size_t(op.blocks - kAllBut);
                    n = left > but ? left - but : 0;
                }
                for (size_t k = 0; k < n; ++k) {
                    const std::vector<float> want = plain.next();
                    ASSERT_TRUE(same_bits(take(*in_step, channels), want)) << "block " << k;
                    ASSERT_TRUE(same_bits(take(*ahead, channels), want)) << "block " << k;
                    calls.push_back({0, 0, 1});
                    end_taken = want.empty();
                    if (end_taken) break;
                }
            }
        }
        // Once ended, for good.
        EXPECT_TRUE(take(*ahead, channels).empty());
        EXPECT_TRUE(take(*in_step, channels).empty());
        EXPECT_TRUE(plain.next().empty());
    };
    const std::vector<std::string> files = test_files();
    for (const std::string& path : files) {
        for (const Script& script : scripts) {
            SCOPED_TRACE(testing::Message() << path << ": " << script.what);
            run(path, script);
        }
    }
    for (const std::string& path : files) std::remove(path.c_str());
}

// The card's reads through the whole input, ahead and in step: uneven
// sizes, new rates and channel counts at random points (now and then after
// a pause in which the worker runs ahead), and at the boundaries of the
// blocks, up to and past the end. Samples and ended() the same each read.
TEST(HostFileInput, ReadAheadIsHeardAsReadInStep) {
    struct Sources {
        std::unique_ptr<pc::AudioInput> ahead, in_step;
        std::vector<float> last;  // what the last read heard
        // One read of both; false when they differ.
        bool read(size_t frames, unsigned channels, double rate) {
            std::vector<float> a(frames * channels, -7.0f), b(frames * channels, -9.0f);
            ahead->read(a.data(), frames, int(channels), rate);
            in_step->read(b.data(), frames, int(channels), rate);
            last = b;
            return same_bits(a, b) && ahead->ended() == in_step->ended();
        }
    };
    auto open = [](const std::string& path) {
        std::string err;
        Sources s{host::open_file_input(path, host::ResampledFile::Mode::Ahead, &err),
                  host::open_file_input(path, host::ResampledFile::Mode::InStep, &err),
                  {}};
        EXPECT_TRUE(s.ahead && s.in_step) << err;
        return s;
    };
    const size_t sizes[] = {1, 3, 64, 511, 4095, 4096, 4097, 9000};
    const std::vector<std::string> files = test_files();
    for (const std::string& path : files) {
        for (unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << path << ", seed " << seed);
            Sources s = open(path);
            ASSERT_TRUE(s.ahead && s.in_step);
            std::mt19937 rng(seed);
            double rate = kSbRate;
            unsigned channels = 1 + seed % 2;
            int after_end = 0;
            for (int step = 0; step < 2000 && after_end < 3; ++step) {
                if (rng() % 6 == 0) {
                    rate = kCardRates[rng() % std::size(kCardRates)];
                    channels = 1 + rng() % 2;
                }
                if (rng() % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
                const size_t n = rng() % 3 == 0 ? 1 + rng() % 12000 : sizes[rng() % 8];
                ASSERT_TRUE(s.read(n, channels, rate)) << "step " << step;
                if (s.in_step->ended()) ++after_end;
            }
            EXPECT_TRUE(s.in_step->ended());
        }
        // At the blocks' boundaries: each block's frames read whole or in
        // two pieces, a new rate or channel count after every second one;
        // the blocks' sizes from a file in step beside them.
        SCOPED_TRACE(testing::Message() << path << ", at block boundaries");
        Sources s = open(path);
        auto mirror = resampled(path, host::ResampledFile::Mode::InStep);
        ASSERT_TRUE(s.ahead && s.in_step && mirror);
        for (size_t pair = 0; pair < 200; ++pair) {
            const double rate = kCardRates[pair % std::size(kCardRates)];
            const unsigned channels = 1 + unsigned(pair / 3 % 2);
            mirror->restart(rate, channels);
            size_t frames = 0;
            mirror->next(&frames);
            if (frames == 0) break;
            ASSERT_TRUE(s.read(frames / 2, channels, rate)) << "pair " << pair;
            ASSERT_TRUE(s.read(frames - frames / 2, channels, rate)) << "pair " << pair;
            if (pair % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
            mirror->next(&frames);
            if (frames == 0) break;
            ASSERT_TRUE(s.read(frames, channels, rate)) << "pair " << pair;
        }
        // Past the end: silence, and ended.
        EXPECT_TRUE(s.read(100, 1, kSbRate));
        EXPECT_TRUE(s.in_step->ended());
        EXPECT_TRUE(same_bits(s.last, std::vector<float>(100, 0.0f)));
    }
    for (const std::string& path : files) std::remove(path.c_str());
}

}  // namespace
