// A band-limited resampler sized for the card that hears it: a windowed
// sinc (Kaiser window) in a fixed table of phases, the ratio free to change
// between any two output frames (a capture device's drift), the position
// kept in fixed point so that a stretch of sound resampled in pieces gives
// the same bits as in one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

// How well a resampler does: the stopband and the noise of its table at
// `attenuation_db` below full scale, `taps` input frames per output frame
// (at a ratio of 1 or up; more when it takes a lower rate), `phases` rows in
// the table, the rows either interpolated or the nearest taken. The
// passband follows: it ends where the window lets the stopband begin at
// the lower rate's half.
struct ResamplerQuality {
    double attenuation_db;
    unsigned taps;    // a multiple of 8
    unsigned phases;  // a power of 2
    bool interpolate;
    // The part of the lower rate's half that is passed (0..1).
    double passband() const;
};

// What a card whose samples have `bits` bits resolves: an 8-bit card's
// quantisation is about 50 dB below full scale, a 16-bit one's 98 dB; the
// resampler's noise and stopband stay 10 dB or more below it.
ResamplerQuality quality_for_bits(int bits);

class Resampler {
  public:
    // `channels` 1 or 2 (interleaved); `in_per_out` input frames per output
    // frame.
    Resampler(unsigned channels, ResamplerQuality quality, double in_per_out);

    // A new ratio from the next output frame on. The table is made again
    // only when its cut-off has to move (a ratio far from the last one),
    // not for a device's drift.
    void set_ratio(double in_per_out);
    double ratio() const { return ratio_; }

    // Takes input frames from `in` (`frames` of them) as the output needs,
    // `*used` of them, and makes up to `room` output frames into `out`:
    // returns how many. A null `in` flushes: the output up to the end of
    // what came in, as though silence followed it; 0 once it has all gone.
    size_t process(const float* in, size_t frames, size_t* used, float* out, size_t room);

    // Output frames that what it holds makes without more input.
    double held() const;
    unsigned channels() const { return channels_; }
    unsigned taps() const { return taps_; }

  private:
    void make_table();
    size_t run(float* out, size_t room, uint64_t end);

    unsigned channels_;
    ResamplerQuality quality_;
    double ratio_ = 1;
    double scale_ = 1;  // the cut-off's, below 1 for a lower output rate
    unsigned taps_ = 8;
    unsigned phase_bits_ = 0;
    uint64_t step_ = 0;  // input frames per output frame, 32.32 fixed point
    // Row p (0..phases) for an output frame p / phases of an input frame
    // past the centre tap; with interpolation each row is followed by the
    // difference to the next.
    std::vector<float> table_;
    // The input, a channel each, from the first frame a tap can still
    // reach; pos_ is the next output's place (32.32) in it.
    std::vector<float> hist_[2];
    uint64_t pos_ = 0;
    uint64_t real_end_ = 0;  // where the input ends (flushing)
    bool flushing_ = false;
};

}  // namespace host
