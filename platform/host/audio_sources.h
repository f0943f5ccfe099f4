// The sound sources behind FREQTIDE_INPUT. Each is a pc::AudioInput that a
// card pulls at its own sample clock: synthesised signals are computed at
// the rate asked for, files and the microphone are resampled to it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_input.h"
#include "platform/host/config.h"
#include "platform/machine.h"

struct soxr;

namespace host {

// Builds the input for `spec`. With the fast clock a microphone delivers
// what has arrived and pads with silence; with the realtime clock its drift
// against the emulated clock is absorbed. Returns null and sets `error`
// when a file or device cannot be opened.
std::unique_ptr<pc::AudioInput> make_audio_input(const InputSpec& spec, pc::ClockMode clock,
                                                 std::string* error);

#ifdef __EMSCRIPTEN__
// In a page: a microphone or a file (`spec` of those kinds) as the browser
// brings it; the page's bridge builds it.
std::unique_ptr<pc::AudioInput> make_page_source(const SourceSpec& spec, pc::ClockMode clock,
                                                 std::string* error);
#endif

// What the inputs had to say about the run (a capture device that went
// away), one line each, said once the inputs are gone; taken once.
std::vector<std::string> take_run_notes();

// Single sources, for tests and for the builder above.
std::unique_ptr<pc::AudioInput> make_source(const SourceSpec& spec, pc::ClockMode clock,
                                            std::string* error);

// The queue between a capture device and the card: frames captured at the
// device's rate wait here and are resampled to the card's rate (libsoxr in
// its variable-rate mode).
//
// Realtime clock: the emulated clock follows the host's clock and the
// device runs on its own crystal. The device's rate against the host clock
// is estimated over tens of seconds (a least-squares line through the
// frames that have arrived against the time they arrived by), and the
// resampler takes input at that rate, so the card's sample clock stays
// exact and a tone keeps its pitch; a faint trim of at most 500 ppm keeps
// the queue near its target, which is short (the latency it adds). The
// card hears silence only until the queue first holds the target, and
// after the queue runs dry (a capture restarted): then the newest
// target's worth is kept and the rest dropped. Fast clock: the card hears
// what has arrived, then silence.
class CaptureFifo {
  public:
    // Host seconds, for the estimate of the device's rate (tests give a
    // clock of their own). None: the time the card's pulls add up to.
    using Clock = std::function<double()>;
    CaptureFifo(double host_rate, bool realtime, Clock clock = {});
    ~CaptureFifo();
    CaptureFifo(const CaptureFifo&) = delete;
    CaptureFifo& operator=(const CaptureFifo&) = delete;

    // Captured stereo frames, interleaved.
    void push(const float* stereo, size_t frames);
    // `frames` stereo frames for a card sampling at `rate` Hz.
    void pull(float* out, size_t frames, double rate);

    size_t level() const;  // frames waiting
    bool started() const { return started_; }
    // The last resampling ratio, output frames per input frame (realtime).
    double ratio() const { return ratio_; }
    // The device's clock against the host's, as estimated (1 + offset).
    double device_speed() const { return speed_; }
    uint64_t underruns() const { return underruns_; }

    static constexpr double kTargetSeconds = 0.02;
    // What the queue may hold: a host stall of half a second and more
    // waits here until the card has caught up.
    static constexpr double kMaxSeconds = 2.0;
    // Beyond the target by this much (nobody listened: capture stopped),
    // the oldest is dropped.
    static constexpr double kExcessSeconds = 0.6;
    static constexpr double kTrim = 0.0005;

  private:
    double now();
    void observe(double t);
    void produce(float* out, size_t frames, double io_ratio, size_t* got);
    void restart_resampler();

    double host_rate_;
    bool realtime_;
    Clock clock_;
    double target_;  // frames
    ::soxr* soxr_ = nullptr;
    std::vector<float> fifo_;  // stereo frames
    size_t read_ = 0;          // frames of the FIFO already used
    bool started_ = false;
    double ratio_ = 0;
    double speed_ = 1;
    uint64_t underruns_ = 0;
    float last_[2] = {0, 0};
    double pulled_seconds_ = 0;  // the card's time, when there is no clock
    double last_rate_ = 0;
    // The estimate: frames arrived against host time, a least-squares line
    // with old points fading (weights e^(-age/tau)).
    uint64_t arrived_ = 0;
    double origin_ = -1;  // time of the first observation
    double s0_ = 0, st_ = 0, sa_ = 0, stt_ = 0, sta_ = 0, last_t_ = 0;
    double smoothed_error_ = 0;  // queue level error, seconds
    // Pulls at one moment make a burst (a card reading a block).
    uint64_t pulls_ = 0, bursts_ = 0;
    double last_pull_time_ = 0;
    double burst_need_ = 0, last_burst_need_ = 0;  // device frames
};

// Amplitude a synthesised sinusoid keeps at `rate`: full up to 48% of the
// rate, fading to nothing at the Nyquist frequency, as a card's input filter
// would (so a sweep does not fold back from the top of the band).
double band_gain(double hz, double rate);

}  // namespace host
