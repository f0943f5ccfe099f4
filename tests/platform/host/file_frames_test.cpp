// A sound file's frames on their way to the card: the vectorised
// conversions against the plain loops and libsndfile's own float decoding,
// and a whole file input against the plain path (every frame decoded as
// floats, channels taken one by one, the resampler fed in one piece).
#include "platform/host/file_frames.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/host/audio_sources.h"
#include "platform/host/config.h"

namespace {

constexpr double kSbRate = 1000000.0 / 22;  // the Sound Blaster at "44100"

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
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, 0);
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(double(info.samplerate), rate, unsigned(card_channels), &err, &io,
                           &quality, nullptr);
    EXPECT_FALSE(err);
    std::vector<float> out(size_t(double(n) * rate / info.samplerate + 4096) * card_channels);
    size_t used = 0, made = 0, more = 0;
    soxr_process(s, in.data(), n, &used, out.data(), out.size() / card_channels, &made);
    EXPECT_EQ(used, n);
    soxr_process(s, nullptr, 0, nullptr, out.data() + made * card_channels,
                 out.size() / card_channels - made, &more);
    soxr_delete(s);
    out.resize((made + more) * card_channels);
    return out;
}

TEST(HostFileFrames, AFileIsHeardAsThePlainPathMakesIt) {
    struct Case {
        const char* name;
        const char* sox;  // format | effects
    };
    const Case cases[] = {
        {"mono16.wav", "-r 44100 -c 1 -b 16|synth 1.3 sine 100-9000 vol 0.7"},
        {"stereo16.wav", "-r 48000 -c 2 -b 16|synth 0.9 sine 1000 sine 2500 vol 0.5"},
        {"three24.wav", "-r 22050 -c 3 -b 24|synth 0.7 sine 300 sine 500 sine 700"},
        {"float.wav", "-r 44100 -c 1 -b 32 -e floating-point|synth 0.6 sine 440 vol 1.2"},
        {"mono16.flac", "-r 32000 -c 1 -b 16|synth 0.8 sine 2000"},
    };
    for (const Case& c : cases) {
        const std::string path = testing::TempDir() + c.name;
        const std::string spec = c.sox;
        const std::string cmd = "sox -n " + spec.substr(0, spec.find('|')) + " " + path + " " +
                                spec.substr(spec.find('|') + 1) + " 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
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

}  // namespace
