// What every sound source behind FREQTIDE_INPUT is built on: a source
// renders a chunk at a time, as one channel or as left and right.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/audio_input.h"

namespace host {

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

// A line for the end of the run (a capture device that went away).
void add_run_note(const std::string& note);

}  // namespace host
