// A sound file's frames as a card hears them: decoded samples as floats, and
// the channels a mono or a stereo card takes. Plain loops over buffers that
// never overlap, built so that the compiler vectorises them; each gives the
// same floats as the obvious loop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// 16-bit samples as libsndfile's float reads give them: times 2^-15 (exact).
void pcm16_to_float(const int16_t* from, float* to, size_t n);

// A mono card hears 0.5 * (first + second channel); a mono file's one
// channel counts as both.
void mix_to_mono(const float* frames, size_t channels, float* out, size_t n);

// A stereo card hears the first two channels; a mono file on both sides.
void to_stereo(const float* frames, size_t channels, float* out, size_t n);

}  // namespace host
