// The sound sources behind FREQTIDE_INPUT. Each is a pc::AudioInput that a
// card pulls at its own sample clock: synthesised signals are computed at
// the rate asked for, files and the microphone are resampled to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/audio_input.h"
#include "platform/host/config.h"
#include "platform/machine.h"

struct SRC_STATE_tag;

namespace host {

// Builds the input for `spec`. With the fast clock a microphone delivers
// what has arrived and pads with silence; with the realtime clock its drift
// against the emulated clock is absorbed. Returns null and sets `error`
// when a file or device cannot be opened.
std::unique_ptr<pc::AudioInput> make_audio_input(const InputSpec& spec, pc::ClockMode clock,
                                                 std::string* error);

// Single sources, for tests and for the builder above.
std::unique_ptr<pc::AudioInput> make_source(const SourceSpec& spec, pc::ClockMode clock,
                                            std::string* error);

// The queue between a capture device and the card: frames captured at the
// device's rate wait here and are resampled to the card's rate.
//
// Realtime clock: the emulated clock follows the host's monotonic clock and
// the device runs on its own crystal, so the two drift apart. The ratio is
// trimmed slowly (at most 0.5 %, far below what a spectrum shows) to keep
// the queue near its target of 80 ms; the card hears silence until the
// queue first reaches the target, and the last value held should it ever
// run dry. Fast clock: the card hears what has arrived, then silence.
class CaptureFifo {
  public:
    CaptureFifo(double host_rate, bool realtime);
    ~CaptureFifo();
    CaptureFifo(const CaptureFifo&) = delete;
    CaptureFifo& operator=(const CaptureFifo&) = delete;

    // Captured stereo frames, interleaved.
    void push(const float* stereo, size_t frames);
    // `frames` stereo frames for a card sampling at `rate` Hz.
    void pull(float* stereo, size_t frames, double rate);

    size_t level() const;  // frames waiting
    bool started() const { return started_; }
    double ratio() const { return ratio_; }  // the last resampling ratio (realtime)
    uint64_t underruns() const { return underruns_; }

    static constexpr double kTargetSeconds = 0.08;
    static constexpr double kMaxSeconds = 1.0;
    static constexpr double kTrim = 0.005;

  private:
    double host_rate_;
    bool realtime_;
    double target_;  // frames
    ::SRC_STATE_tag* src_ = nullptr;
    std::vector<float> fifo_;  // stereo frames
    size_t read_ = 0;          // frames of the FIFO already used
    bool started_ = false;
    double smoothed_ = 0;
    double ratio_ = 0;
    uint64_t underruns_ = 0;
    float last_[2] = {0, 0};
};

// Amplitude a synthesised sinusoid keeps at `rate`: full up to 48% of the
// rate, fading to nothing at the Nyquist frequency, as a card's input filter
// would (so a sweep does not fold back from the top of the band).
double band_gain(double hz, double rate);

}  // namespace host
