// The sound that reaches a card's input jack. A card pulls it at its own
// sample clock, so a 45454 Hz Sound Blaster hears a file resampled to
// 45454 Hz, not to the rate the program asked for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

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
    // What a read of the same frames would do to what comes after, without
    // the samples (a card whose clock runs while it does not sample). The
    // plain way: read them and let them go; an input may do it cheaper,
    // leaving the same state.
    virtual void skip(size_t frames, int channels, double rate) {
        std::vector<float> gone(std::min<size_t>(frames, 2048) * size_t(channels));
        while (frames > 0) {
            const size_t n = std::min<size_t>(frames, 2048);
            read(gone.data(), n, channels, rate);
            frames -= n;
        }
    }
    // Whether the input has an end (a file does; a tone or a device has not)
    // and whether the card has heard it to that end.
    virtual bool has_end() const { return false; }
    virtual bool ended() const { return false; }
    // Whether the sound comes from outside at a pace of its own (a capture
    // device, a stream), which a live run must keep up with as it goes;
    // not for sound made here or read from a file.
    virtual bool keeps_own_pace() const { return false; }
    // The machine whose card pulls this input: a live device's queue
    // needs to know when the emulated clock is behind the host's.
    virtual void attach(const Machine&) {}
};

}  // namespace pc
