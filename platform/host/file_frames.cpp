#include "platform/host/file_frames.h"

namespace host {

void pcm16_to_float(const int16_t* __restrict from, float* __restrict to, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = float(from[i]) * (1.0f / 32768.0f);
}

void mix_to_mono(const float* __restrict frames, size_t channels, float* __restrict out, size_t n) {
    if (channels == 1) {
        for (size_t i = 0; i < n; ++i) out[i] = 0.5f * (frames[i] + frames[i]);
    } else if (channels == 2) {
        for (size_t i = 0; i < n; ++i) out[i] = 0.5f * (frames[2 * i] + frames[2 * i + 1]);
    } else {
        for (size_t i = 0; i < n; ++i)
            out[i] = 0.5f * (frames[channels * i] + frames[channels * i + 1]);
    }
}

void to_stereo(const float* __restrict frames, size_t channels, float* __restrict out, size_t n) {
    if (channels == 1) {
        for (size_t i = 0; i < n; ++i) out[2 * i] = out[2 * i + 1] = frames[i];
    } else if (channels == 2) {
        for (size_t i = 0; i < 2 * n; ++i) out[i] = frames[i];
    } else {
        for (size_t i = 0; i < n; ++i) {
            out[2 * i] = frames[channels * i];
            out[2 * i + 1] = frames[channels * i + 1];
        }
    }
}

}  // namespace host
