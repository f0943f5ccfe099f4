// A band-limited resampler for stereo frames: windowed-sinc interpolation
// at any ratio, the ratio free to change from one pull to the next (a
// capture queue steers with it). Frames go in at the source's rate and
// come out at the card's.
#pragma once

#include <cstddef>
#include <vector>

namespace web {

class Resampler {
  public:
    // Appends stereo frames (interleaved).
    void push(const float* stereo, size_t frames);
    // Up to `frames` output frames, each `step` input frames after the one
    // before (input rate / output rate); stops where the input runs out
    // (the kernel needs its half width of input ahead). Returns how many.
    size_t pull(float* out, size_t frames, double step);
    // Input frames not yet passed by the output position.
    double waiting() const;
    // Drops input so that `keep` frames wait.
    void drop_to(double keep);
    // Silence enough that the output reaches the last frame pushed (the
    // end of a file) at any ratio.
    static constexpr size_t kTailFrames = 256;

  private:
    void set_cutoff(double cutoff);
    double kernel(double t) const;

    std::vector<float> in_;            // stereo frames, silence before the first
    double pos_ = 0;                   // of the next output frame, in frames of in_
    double cutoff_ = 0;                // fraction of the input's Nyquist frequency
    double width_ = 0;                 // the kernel's half width, input frames
    std::vector<float> table_;         // the kernel at kPhases points per input frame
    static constexpr int kZeros = 12;  // zero crossings each side at cutoff 1
    static constexpr int kPhases = 256;
};

}  // namespace web
