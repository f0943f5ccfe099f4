// The limit a user's own batch script could reach on a sound file: read it
// with libsndfile a block at a time, one FFTW real transform per block and
// channel (Hann window), each bin's log magnitude as a byte in a scrolling
// picture 800 columns wide. No resampling, no screen, no machine: bench/run
// times it as a whole command beside the programs and sox.
//
//     fftw_reference_bench FILE [POINTS]
//
// POINTS (default 1024) per transform; every channel of the file is
// transformed. Prints the blocks and a checksum of the picture.

#include <fftw3.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [POINTS]\n", argv[0]);
        return 2;
    }
    const int points = argc > 2 ? std::atoi(argv[2]) : 1024;
    if (points < 8 || points > 65536) {
        std::fprintf(stderr, "%s: POINTS from 8 to 65536\n", argv[0]);
        return 2;
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(argv[1], SFM_READ, &info);
    if (!file) {
        std::fprintf(stderr, "%s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    const size_t n = size_t(points), bins = n / 2, channels = size_t(info.channels);
    constexpr size_t kColumns = 800;
    float* in = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(bins + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(points, in, out, FFTW_ESTIMATE);
    std::vector<float> window(n), frames(n * channels);
    for (size_t i = 0; i < n; ++i)
        window[i] = float(0.5 - 0.5 * std::cos(6.283185307179586 * double(i) / double(n)));
    std::vector<uint8_t> picture(kColumns * channels * bins);
    // 10 log10 of a bin's power, 0 dB for a full-scale sine, 96 dB down to
    // 0: a byte of 0.375 dB steps.
    const float full_scale = 20.0f * std::log10(float(n) / 4);
    size_t column = 0, blocks = 0;
    while (sf_readf_float(file, frames.data(), sf_count_t(n)) == sf_count_t(n)) {
        for (size_t c = 0; c < channels; ++c) {
            for (size_t i = 0; i < n; ++i) in[i] = frames[i * channels + c] * window[i];
            fftwf_execute(plan);
            uint8_t* to = &picture[(column * channels + c) * bins];
            for (size_t k = 0; k < bins; ++k) {
                const float p = out[k][0] * out[k][0] + out[k][1] * out[k][1] + 1e-30f;
                const float db = 3.0103f * std::log2(p) - full_scale;
                const float v = (db + 96.0f) * (255.0f / 96.0f);
                to[k] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
        column = (column + 1) % kColumns;
        ++blocks;
    }
    uint64_t sum = 0;
    for (uint8_t v : picture) sum = sum * 31 + v;
    std::printf("blocks=%zu checksum=%016llx\n", blocks, static_cast<unsigned long long>(sum));
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    sf_close(file);
    return 0;
}
