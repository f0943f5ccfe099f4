#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "platform/host/resampler.h"

namespace host {

// The queue between a capture device and the card: frames captured at the
// device's rate wait here and are resampled to the card's rate (a
// resampler whose ratio follows the device's drift, at the quality the
// card resolves).
//
// Realtime clock: the emulated clock follows the host's clock and the
// device runs on its own crystal. The device's rate against the host clock
// is estimated over tens of seconds (a least-squares line through the
// frames that have arrived against the time they arrived at), and the
// resampler takes input at that rate, so the card's sample clock stays
// exact and a tone keeps its pitch; a faint trim of at most 500 ppm keeps
// the queue near its target. The target is a jitter buffer: what the
// device's deliveries need (the longest recent wait between two of them,
// less the average wait), so that the queue adds no more latency than the
// device's own rhythm asks for. After a host stall the emulated clock is
// behind the host's for a while: what arrived meanwhile waits here until
// the card has caught up; what the server did not keep of that time (and
// anything beyond the queue's length) the card hears as silence, so that
// what follows is heard in its place and in order. The card hears silence
// only until the queue first holds a block and the target, and after the
// queue runs dry (a delivery late, the server quiet for a while, a capture
// restarted): then the newest block's and target's worth is kept and the
// rest dropped. A queue that stays above its target (deliveries that came
// in a rush after a late one) is brought back to it within a few seconds.
// Whatever is dropped is cross-faded over, so that no click is heard.
// Fast clock: the card hears what has arrived, then silence.
class CaptureFifo {
  public:
    // Seconds. `clock`: the host's, for the estimate of the device's rate
    // (tests give a clock of their own; none: the time the card's pulls
    // add up to). `behind`: how far the emulated clock, on which the card
    // pulls, is behind the host's (none: never). `card_bits`: the sample
    // size of the card that hears it.
    using Clock = std::function<double()>;
    CaptureFifo(double host_rate, bool realtime, Clock clock = {}, Clock behind = {},
                int card_bits = 16);
    ~CaptureFifo();
    CaptureFifo(const CaptureFifo&) = delete;
    CaptureFifo& operator=(const CaptureFifo&) = delete;

    // Captured stereo frames, interleaved, that arrived at host time
    // `arrived_at` (the device's delivery), or now.
    void push(const float* stereo, size_t frames, double arrived_at);
    void push(const float* stereo, size_t frames) { push(stereo, frames, now()); }
    // `frames` frames for a card sampling at `rate` Hz: stereo, or with
    // `channels` 1 the average of the sides (resampled as one channel).
    void pull(float* out, size_t frames, double rate, int channels = 2);
    // The channels the resampler works on (those of the last pull).
    int resampled_channels() const { return channels_; }

    size_t level() const;  // frames waiting
    bool started() const { return started_; }
    // The last resampling ratio, output frames per input frame (realtime).
    double ratio() const { return ratio_; }
    // The device's clock against the host's, as estimated (1 + offset).
    double device_speed() const { return speed_; }
    uint64_t underruns() const { return underruns_; }
    // The times a delivery came late (the host was busy): the queue ran
    // dry (not because the server was quiet for longer than kBreakSeconds,
    // nor as its device went away: the last time, when no delivery came
    // after it), what came in a rush after a late one was dropped, or the
    // process was not scheduled for a while and the sound of that time was
    // not all there.
    uint64_t late_deliveries() const;
    // The times the server was quiet for longer than kBreakSeconds while
    // the process ran, and the longest of them (seconds).
    uint64_t breaks() const { return breaks_; }
    double longest_break() const { return longest_break_; }
    // Seconds of the card's time heard as silence after a stop of the
    // process because their sound was not there (the server dropped it,
    // or the stop was longer than the queue), and the longest stop.
    double stopped_silence() const { return stopped_silence_; }
    double longest_stop() const { return longest_stop_; }
    // The jitter buffer's target now, seconds.
    double target_seconds() const { return target_ / host_rate_; }
    double host_rate() const { return host_rate_; }

    // The jitter buffer: never less than the floor, and a margin above
    // what the deliveries ask for (the wait of a delivery is judged over
    // the last kJitterWindow seconds).
    static constexpr double kTargetFloorSeconds = 0.004;
    static constexpr double kTargetMarginSeconds = 0.008;
    static constexpr double kTargetMaxSeconds = 0.2;
    static constexpr double kJitterWindow = 20.0;
    // The card's bursts seen before it hears sound: their largest is part
    // of what the queue keeps.
    static constexpr uint64_t kStartBursts = 4;
    // The emulated clock this far behind the host's: a stall of the whole
    // process, not of the device.
    static constexpr double kStallSeconds = 0.1;
    // Silence put in for a stop of less than this is a gap of a busy host
    // (counted as a late delivery), not the sound of a stop.
    static constexpr double kStopGapSeconds = 0.05;
    // After a stop of the process the server's thread hands over what it
    // kept within this long of the card's first pull; until then what the
    // queue lacks is not known to be lost.
    static constexpr double kRushSeconds = 0.02;
    // What the queue may hold: a host stall of half a second and more
    // waits here until the card has caught up.
    static constexpr double kMaxSeconds = 2.0;
    // Beyond the target and what a stall left by this much (nobody
    // listened: capture stopped; a server that paused hands over what it
    // made meanwhile, in more than one rush), the oldest is dropped at
    // once.
    static constexpr double kExcessSeconds = 0.1;
    static constexpr double kTrim = 0.0005;
    static constexpr double kTrimDeadBandSeconds = 0.003;
    // A wait between deliveries this long is the server pausing, not the
    // rhythm the jitter buffer covers.
    static constexpr double kBreakSeconds = 0.15;
    // After such a pause the estimate of the device's rate waits this long
    // for what the server hands over in rushes, and as long again to see
    // how much of the pause was lost.
    static constexpr double kSettleSeconds = 1.0;
    // The level, smoothed, this far above its target: what came after a
    // late delivery in a rush, and more than the trim drains in seconds;
    // it is dropped.
    static constexpr double kHoldSeconds = 0.02;
    // A drop from the queue is cross-faded over this many frames.
    static constexpr size_t kFadeFrames = 128;

  private:
    double now();
    double behind();
    void observe(double t, uint64_t arrived);
    void note_delivery(double t);
    // Seconds since the last delivery, on average over time.
    double average_wait() const;
    void produce(float* out, size_t frames, double io_ratio, size_t* got);
    void restart_resampler(double io_ratio = 1.0);
    // Drops the oldest `frames` waiting (as many as there are at most),
    // fading from the dropped sound into what follows it.
    void drop(double frames);
    // Puts `frames` of silence before what waits.
    void pad(double frames);

    double host_rate_;
    bool realtime_;
    Clock clock_, behind_;
    double target_;  // frames
    ResamplerQuality quality_;
    std::unique_ptr<Resampler> resampler_;
    int channels_ = 2;         // the resampler's
    std::vector<float> mono_;  // the input mixed for one channel
    std::vector<float> fifo_;  // stereo frames
    size_t read_ = 0;          // frames of the FIFO already used
    bool started_ = false;
    double ratio_ = 0;
    double speed_ = 1;
    uint64_t underruns_ = 0, breaks_ = 0, skips_ = 0;
    bool dry_ = false;  // ran dry, and no delivery came since
    double longest_break_ = 0, stopped_silence_ = 0, longest_stop_ = 0;
    double stop_lag_ = 0;        // the emulated clock's largest lag in this stop
    double catch_up_from_ = -1;  // host time of the first pull behind, or none
    double rush_arrived_ = -1;   // host time of the newest delivery since then
    float last_[2] = {0, 0};
    double pulled_seconds_ = 0;  // the card's time, when there is no clock
    double last_rate_ = 0;       // the resampler's
    double card_rate_ = 0;       // the card's at the last pull
    // The estimate: frames arrived against host time, a least-squares line
    // with old points fading (weights e^(-age/tau)).
    uint64_t arrived_ = 0;
    double point_time_ = -1;  // the newest point, not yet on the line
    uint64_t point_count_ = 0;
    // The last point on the line, and the frames a pause lost (counted as
    // if they had come).
    double last_point_time_ = -1, last_point_count_ = 0, count_offset_ = 0;
    double settle_until_ = -1;  // no points before (a pause's rushes)
    // After the rushes: the count's distance from the line, added up.
    bool calibrating_ = false;
    double off_sum_ = 0;
    uint64_t off_points_ = 0;
    double origin_ = -1;  // time of the first observation
    double s0_ = 0, st_ = 0, sa_ = 0, stt_ = 0, sta_ = 0, last_t_ = 0;
    double smoothed_error_ = 0;  // queue level error, seconds
    // The waits between deliveries over the jitter window: their sum, the
    // sum of their squares (the average time the queue has waited since
    // the last delivery is sum2 / (2 sum)) and the longest of them.
    struct Wait {
        double at, seconds;
    };
    std::vector<Wait> waits_;  // in time order, from waits_head_ on
    size_t waits_head_ = 0;
    // The waits that are the longest of all later ones, in time order: the
    // first is the longest in the window (each delivery looks at it, and
    // there are hundreds a second over twenty seconds).
    std::deque<Wait> longest_;
    double wait_sum_ = 0, wait_sum2_ = 0, last_delivery_ = -1;
    // Pulls at one moment of the card's clock make a burst (a card reading
    // a block).
    uint64_t pulls_ = 0, bursts_ = 0;
    double last_pull_time_ = 0;
    double burst_need_ = 0, last_burst_need_ = 0;  // device frames
};

}  // namespace host
