// The sound that reaches a card's input jack. A card pulls it at its own
// sample clock, so a 45454 Hz Sound Blaster hears a file resampled to
// 45454 Hz, not to the rate the program asked for.
#pragma once

#include <cstddef>

namespace pc {

class Machine;

class AudioInput {
  public:
    virtual ~AudioInput() = default;
    // The next `frames` sample frames as heard by a card sampling at `rate`
    // Hz, interleaved when `channels` is 2 (left, right), full scale +-1.0.
    // Consecutive calls continue the signal without a gap; a change of rate
    // or channel count continues it at the new rate.
    virtual void read(float* out, size_t frames, int channels, double rate) = 0;
    // Whether the input has an end (a file does; a tone or a device has not)
    // and whether the card has heard it to that end.
    virtual bool has_end() const { return false; }
    virtual bool ended() const { return false; }
    // The machine whose card pulls this input: a live device's queue
    // needs to know when the emulated clock is behind the host's.
    virtual void attach(const Machine&) {}
};

}  // namespace pc
