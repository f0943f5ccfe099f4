// The resampler against libsoxr at its very-high-quality setting (an
// independent resampler, far finer than the card needs), and against the
// exact sine: its noise, its passband and its stopband for each card; the
// same bits in any pieces; a device's drift followed with the pitch kept.
#include "platform/host/resampler.h"

#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

std::vector<float> sine(size_t n, double freq, double rate, double amp = 0.9) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(amp * std::sin(2 * M_PI * freq * double(i) / rate));
    return v;
}

// The whole input through `r` and flushed.
std::vector<float> through(host::Resampler& r, const std::vector<float>& in, double out_per_in) {
    const unsigned ch = r.channels();
    std::vector<float> out(size_t(double(in.size()) / ch * out_per_in + 64) * ch);
    size_t used = 0;
    size_t made = r.process(in.data(), in.size() / ch, &used, out.data(), out.size() / ch);
    EXPECT_EQ(used, in.size() / ch);
    made += r.process(nullptr, 0, nullptr, out.data() + made * ch, out.size() / ch - made);
    out.resize(made * ch);
    return out;
}

std::vector<float> soxr_vhq(const std::vector<float>& in, double from, double to) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(from, to, 1, &err, &io, &q, nullptr);
    EXPECT_FALSE(err);
    std::vector<float> out(size_t(double(in.size()) * to / from + 64));
    size_t used = 0, made = 0, more = 0;
    soxr_process(s, in.data(), in.size(), &used, out.data(), out.size(), &made);
    soxr_process(s, nullptr, 0, nullptr, out.data() + made, out.size() - made, &more);
    soxr_delete(s);
    out.resize(made + more);
    return out;
}

// Signal to difference, dB, away from the ends.
double snr_db(const std::vector<float>& got, const std::vector<float>& want) {
    double e = 0, s = 0;
    const size_t n = std::min(got.size(), want.size());
    for (size_t i = 2000; i + 2000 < n; ++i) {
        const double d = double(got[i]) - double(want[i]);
        e += d * d;
        s += double(want[i]) * double(want[i]);
    }
    return 10 * std::log10(s / e);
}

double rms(const std::vector<float>& v) {
    double s = 0;
    size_t n = 0;
    for (size_t i = 2000; i + 2000 < v.size(); ++i, ++n) s += double(v[i]) * double(v[i]);
    return std::sqrt(s / double(n));
}

struct Card {
    int bits;
    double least_snr_db;  // against the finer resampler, in the passband
};
// 8 bits quantise about 50 dB below a full-scale tone, 16 bits 98 dB.
constexpr Card kCards[] = {{8, 58}, {16, 100}};
// A file's or a device's rate to a card's: up a little, up, down by half.
constexpr double kRates[][2] = {
    {44100, 1e6 / 22}, {44100, 1193180.0 / 27}, {48000, 1e6 / 22}, {44100, 22050}};

TEST(HostResampler, TonesInThePassbandAreWhatAFinerResamplerMakes) {
    for (const Card& card : kCards) {
        const host::ResamplerQuality q = host::quality_for_bits(card.bits);
        for (const auto& rates : kRates) {
            const double lower_half = std::min(rates[0], rates[1]) / 2;
            for (double part : {0.02, 0.3, 0.6, 0.9, 1.0}) {
                const double freq = part * q.passband() * lower_half;
                SCOPED_TRACE(testing::Message() << card.bits << " bits, " << rates[0] << " -> "
                                                << rates[1] << " Hz, " << freq << " Hz");
                const std::vector<float> in = sine(30000, freq, rates[0]);
                host::Resampler r(1, q, rates[0] / rates[1]);
                const std::vector<float> got = through(r, in, rates[1] / rates[0]);
                const std::vector<float> want = soxr_vhq(in, rates[0], rates[1]);
                EXPECT_NEAR(double(got.size()), double(want.size()), 1);
                EXPECT_GE(snr_db(got, want), card.least_snr_db);
                // And the tone itself, sampled at the card's rate.
                EXPECT_GE(snr_db(got, sine(got.size(), freq, rates[1])), card.least_snr_db);
            }
        }
    }
}

TEST(HostResampler, WhatTheLowerRateCannotHoldIsNotHeard) {
    // A tone above the card's half rate would alias: it is held below the
    // card's quantisation.
    for (const Card& card : kCards) {
        const host::ResamplerQuality q = host::quality_for_bits(card.bits);
        for (const auto& rates : {std::vector<double>{48000, 22050}, {44100, 8000}}) {
            for (double part : {1.0, 1.2, 1.8}) {
                const double freq = std::min(part * rates[1] / 2, 0.98 * rates[0] / 2);
                SCOPED_TRACE(testing::Message() << card.bits << " bits, " << rates[0] << " -> "
                                                << rates[1] << " Hz, " << freq << " Hz");
                host::Resampler r(1, q, rates[0] / rates[1]);
                const std::vector<float> got =
                    through(r, sine(60000, freq, rates[0], 1.0), rates[1] / rates[0]);
                EXPECT_LT(20 * std::log10(rms(got) * std::sqrt(2.0)), -(card.least_snr_db - 2));
            }
        }
    }
}

TEST(HostResampler, PiecesGiveTheBitsOfOnePiece) {
    for (const Card& card : kCards) {
        for (unsigned ch : {1u, 2u}) {
            for (const auto& rates : kRates) {
                SCOPED_TRACE(testing::Message() << card.bits << " bits, " << ch << " channels, "
                                                << rates[0] << " -> " << rates[1]);
                std::vector<float> in = sine(20011 * ch, 1234, rates[0]);
                for (size_t i = 1; i < in.size(); i += 2) in[i] *= -0.5f;
                const host::ResamplerQuality q = host::quality_for_bits(card.bits);
                host::Resampler whole(ch, q, rates[0] / rates[1]);
                const std::vector<float> want = through(whole, in, rates[1] / rates[0]);
                host::Resampler parts(ch, q, rates[0] / rates[1]);
                std::vector<float> got;
                size_t at = 0;
                for (size_t k = 1; at < in.size() / ch; k = k * 3 % 5000 + 7) {
                    const size_t n = std::min(k, in.size() / ch - at);
                    std::vector<float> out((k % 777 + 1) * ch);
                    size_t used = 0;
                    const size_t made =
                        parts.process(in.data() + at * ch, n, &used, out.data(), out.size() / ch);
                    at += used;
                    got.insert(got.end(), out.begin(), out.begin() + long(made * ch));
                }
                std::vector<float> out(4096 * ch);
                while (size_t made = parts.process(nullptr, 0, nullptr, out.data(), 4096))
                    got.insert(got.end(), out.begin(), out.begin() + long(made * ch));
                ASSERT_EQ(got.size(), want.size());
                EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)));
            }
        }
    }
}

TEST(HostResampler, ADeviceThatDriftsKeepsItsPitch) {
    // A 1 kHz tone from a device whose clock goes from 48000 Hz to 0.3 %
    // faster at one second; the ratio follows it from the frame at that
    // second on, and the card at 44100 Hz hears the same tone throughout.
    const double card = 44100, first = 48000, second = 48144, freq = 1000;
    for (const Card& c : kCards) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits");
        std::vector<float> in(48000 + 48144);
        for (size_t i = 0; i < 48000; ++i)
            in[i] = float(0.9 * std::sin(2 * M_PI * freq * double(i) / first));
        for (size_t i = 0; i < 48144; ++i)
            in[48000 + i] = float(0.9 * std::sin(2 * M_PI * freq * (1 + double(i) / second)));
        host::Resampler r(1, host::quality_for_bits(c.bits), first / card);
        std::vector<float> got(2 * 44100 + 64);
        size_t used = 0;
        size_t made = r.process(in.data(), in.size(), &used, got.data(), 44100);
        ASSERT_EQ(made, 44100u);
        r.set_ratio(second / card);
        const size_t at = used;
        made +=
            r.process(in.data() + at, in.size() - at, &used, got.data() + made, got.size() - made);
        got.resize(made);
        EXPECT_NEAR(double(made), 2 * card, 64);
        const std::vector<float> want = sine(got.size(), freq, card);
        std::vector<float> around(got.begin() + 40000, got.begin() + 48000);
        std::vector<float> want_around(want.begin() + 40000, want.begin() + 48000);
        // Around the change as well as before and after it.
        EXPECT_GE(snr_db(got, want), c.least_snr_db - 2);
        EXPECT_GE(snr_db(around, want_around), c.least_snr_db - 2);
    }
}

}  // namespace
