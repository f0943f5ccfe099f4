#include "platform/host/capture_fifo.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace host {

CaptureFifo::CaptureFifo(double host_rate, bool realtime, Clock clock, Clock behind, int card_bits)
    : host_rate_(host_rate),
      realtime_(realtime),
      clock_(std::move(clock)),
      behind_(std::move(behind)),
      target_(kTargetFloorSeconds * host_rate),
      quality_(quality_for_bits(card_bits)) {
    restart_resampler();
}

CaptureFifo::~CaptureFifo() = default;

void CaptureFifo::restart_resampler(double io_ratio) {
    resampler_ = std::make_unique<Resampler>(unsigned(channels_), quality_, io_ratio);
    // Its filter takes a stretch of input before the first output comes:
    // silence fills it here, so that it does not take that from the queue
    // when the card's first block is due.
    const float zeros[2 * 64] = {};
    float sink[2 * 64];  // room for either channel count
    for (int i = 0; i < 64; ++i) {
        size_t used = 0;
        if (resampler_->process(zeros, 64, &used, sink, 64) > 0) break;
    }
    last_rate_ = 0;
}

size_t CaptureFifo::level() const {
    return fifo_.size() / 2 - read_;
}

double CaptureFifo::now() {
    return clock_ ? clock_() : pulled_seconds_;
}

double CaptureFifo::behind() {
    return behind_ ? std::max(0.0, behind_()) : 0.0;
}

void CaptureFifo::push(const float* stereo, size_t frames, double arrived_at) {
    if (frames == 0) return;
    fifo_.insert(fifo_.end(), stereo, stereo + 2 * frames);
    arrived_ += frames;
    // Nobody has listened for a long while, or the process was stopped for
    // longer than the queue holds: keep the newest. (While the card
    // catches up after a stop, what arrives is heard when it has.)
    const double most = (kMaxSeconds + (stop_lag_ > 0 ? behind() : 0.0)) * host_rate_ +
                        last_burst_need_ + target_ + 0.05 * host_rate_;
    if (double(level()) > most) drop(double(level()) - most);
    if (realtime_) {
        // A wait that the emulated PC sat out too (the whole process was
        // stopped, and the card has not pulled meanwhile) is no wait the
        // queue has to cover.
        const bool stalled = behind() >= kStallSeconds;
        const double wait = last_delivery_ >= 0 ? arrived_at - last_delivery_ : 0;
        if (wait > kBreakSeconds && last_point_time_ >= 0) {
            settle_until_ = arrived_at + kSettleSeconds;
            calibrating_ = true;
            off_sum_ = 0;
            off_points_ = 0;
        }
        if (dry_ && wait > kBreakSeconds) {
            // The queue ran dry because the server paused (a stop of the
            // process leaves it full: the card did not pull meanwhile).
            ++breaks_;
            longest_break_ = std::max(longest_break_, wait);
        }
        dry_ = false;
        if (catch_up_from_ >= 0 && arrived_at > catch_up_from_) rush_arrived_ = arrived_at;
        if (!stalled)
            note_delivery(arrived_at);
        else
            last_delivery_ = std::max(last_delivery_, arrived_at);
        // Deliveries of one moment (a backlog handed over at once) are one
        // point of the line: the count they reach, at that time.
        if (point_time_ >= 0 && arrived_at - point_time_ > 0.001)
            observe(point_time_, point_count_);
        if (point_time_ < 0 || arrived_at - point_time_ > 0.001) point_time_ = arrived_at;
        point_count_ = arrived_;
    }
}

uint64_t CaptureFifo::late_deliveries() const {
    const uint64_t not_late = breaks_ + (dry_ ? 1 : 0);
    return (underruns_ > not_late ? underruns_ - not_late : 0) + skips_;
}

void CaptureFifo::drop(double frames) {
    if (!(frames >= 1)) return;
    const size_t n = std::min(level(), size_t(frames));
    const size_t fade = std::min({kFadeFrames, n, level() - n});
    float* from = fifo_.data() + 2 * read_;
    float* to = from + 2 * n;
    for (size_t i = 0; i < fade; ++i) {
        const auto w =
            float(0.5 - 0.5 * std::cos(3.14159265358979 * (double(i) + 0.5) / double(fade)));
        to[2 * i] = from[2 * i] * (1 - w) + to[2 * i] * w;
        to[2 * i + 1] = from[2 * i + 1] * (1 - w) + to[2 * i + 1] * w;
    }
    read_ += n;
}

void CaptureFifo::pad(double frames) {
    if (!(frames >= 1)) return;
    fifo_.insert(fifo_.begin() + ptrdiff_t(2 * read_), 2 * size_t(frames), 0.0f);
}

void CaptureFifo::note_delivery(double t) {
    // A pause of the server is no part of its rhythm.
    if (last_delivery_ >= 0 && t > last_delivery_ && t - last_delivery_ <= kBreakSeconds) {
        const double wait = t - last_delivery_;
        waits_.push_back(Wait{t, wait});
        while (!longest_.empty() && longest_.back().seconds <= wait) longest_.pop_back();
        longest_.push_back(Wait{t, wait});
        wait_sum_ += wait;
        wait_sum2_ += wait * wait;
    }
    last_delivery_ = std::max(last_delivery_, t);
    while (waits_head_ < waits_.size() && waits_[waits_head_].at < t - kJitterWindow) {
        wait_sum_ -= waits_[waits_head_].seconds;
        wait_sum2_ -= waits_[waits_head_].seconds * waits_[waits_head_].seconds;
        ++waits_head_;
    }
    while (!longest_.empty() && longest_.front().at < t - kJitterWindow) longest_.pop_front();
    if (waits_head_ > 4096) {
        waits_.erase(waits_.begin(), waits_.begin() + ptrdiff_t(waits_head_));
        waits_head_ = 0;
    }
    if (wait_sum_ <= 0) return;
    // The queue is held at its target on average; just before a delivery
    // it is lower by the wait since the last one, less the average wait:
    // the longest of those is what the target must cover.
    const double longest = longest_.empty() ? 0.0 : longest_.front().seconds;
    const double need = longest - average_wait() + kTargetMarginSeconds;
    target_ = std::clamp(need, kTargetFloorSeconds, kTargetMaxSeconds) * host_rate_;
}

double CaptureFifo::average_wait() const {
    // A wait of w seconds has the queue waiting w/2 on average for its
    // length: over all of them, the sum of the squares over twice the sum.
    return wait_sum_ > 0 ? wait_sum2_ / (2 * wait_sum_) : 0.0;
}

void CaptureFifo::observe(double t, uint64_t arrived) {
    // After a pause of the server (or of the process) it hands over what
    // it kept, in one rush or several: the line waits for them to pass.
    if (t < settle_until_) return;
    // What it did not deliver of the pause is lost, not a slower device
    // (and what it delivered beyond it no faster one): the line goes on
    // as if the pause had brought what the device's clock gives. How far
    // off the count is, is judged over a stretch of deliveries (each is a
    // burst off its line).
    double count = double(arrived) + count_offset_;
    if (calibrating_) {
        const double expected = last_point_count_ + (t - last_point_time_) * host_rate_ * speed_;
        if (t < settle_until_ + kSettleSeconds) {
            off_sum_ += expected - count;
            ++off_points_;
            return;
        }
        calibrating_ = false;
        const double off = off_points_ > 0 ? off_sum_ / double(off_points_) : 0.0;
        // (A difference of a few bursts is the moment's rhythm.)
        if (std::abs(off) > 0.05 * host_rate_) {
            count_offset_ += off;
            count += off;
        }
    }
    last_point_time_ = t;
    last_point_count_ = count;
    if (origin_ < 0) origin_ = t;
    t -= origin_;
    // Old points fade with a time constant of 30 s: long enough that the
    // bursts in which the device delivers average out, short enough to
    // follow a crystal warming up.
    constexpr double kTau = 30.0;
    double fade = std::exp(-std::max(0.0, t - last_t_) / kTau);
    last_t_ = std::max(last_t_, t);
    double a = count;
    s0_ = s0_ * fade + 1;
    st_ = st_ * fade + t;
    sa_ = sa_ * fade + a;
    stt_ = stt_ * fade + t * t;
    sta_ = sta_ * fade + t * a;
    double det = s0_ * stt_ - st_ * st_;
    // A second of observations before the line is trusted.
    if (last_t_ < 1.0 || det <= 0) return;
    double slope = (s0_ * sta_ - st_ * sa_) / det;
    // Crystals are within a few thousand ppm of their rate; more is noise.
    speed_ = std::clamp(slope / host_rate_, 1 - 0.004, 1 + 0.004);
}

void CaptureFifo::produce(float* out, size_t frames, double io_ratio, size_t* got) {
    bool starved = false;
    while (*got < frames && (level() > 0 || !starved)) {
        size_t want = frames - *got;
        // Only what this output needs beyond what the resampler holds: it
        // keeps all it is given, and what waits here is what the level
        // counts.
        double held = resampler_->held();
        double short_of = (double(want) - held) * io_ratio;
        size_t feed = std::min(level(), short_of > 0 ? size_t(short_of) + 16 : 0);
        if (starved) feed = std::min(level(), size_t(16) + size_t(io_ratio));
        size_t used = 0;
        const float* in = fifo_.data() + 2 * read_;
        if (channels_ == 1) {
            // A mono card hears the average of the sides: mixed before the
            // resampler, which then has half the work.
            mono_.resize(feed);
            for (size_t i = 0; i < feed; ++i) mono_[i] = 0.5f * (in[2 * i] + in[2 * i + 1]);
            in = mono_.data();
        }
        const size_t made =
            resampler_->process(in, feed, &used, out + size_t(channels_) * *got, want);
        read_ += used;
        *got += made;
        // Nothing came out: it needs more input than it held.
        if (made == 0) {
            if (starved && used == 0) break;
            starved = true;
        } else {
            starved = false;
        }
    }
}

void CaptureFifo::pull(float* out, size_t frames, double rate, int channels) {
    size_t got = 0;
    if (channels != channels_) {
        channels_ = channels;
        restart_resampler(last_rate_ > 0 ? host_rate_ * speed_ / last_rate_ : 1.0);
    }
    const double dt = double(frames) / rate;
    if (!realtime_) {
        double io = host_rate_ / rate;
        if (rate != last_rate_) {
            resampler_->set_ratio(io);
            last_rate_ = rate;
        }
        produce(out, frames, io, &got);
        ratio_ = 1 / io;
    } else {
        // The card pulls on the emulated clock: behind the host's after a
        // stall, when what arrived since the card's "now" is waiting here
        // too, and is no error of the queue's.
        const double late = behind();
        const double t = now() - late;
        const double waiting = late * host_rate_ * speed_;
        // A card reads a block in several pulls at one moment: the queue
        // is judged at the first pull of each burst, against what the last
        // burst took.
        const bool burst_start = pulls_ == 0 || t - last_pull_time_ > 0.002;
        if (card_rate_ > 0 && rate != card_rate_) {
            // A new card rate (capture started again): the card's block
            // takes another stretch of the device's sound, and the queue
            // fills up to that before the card hears it, through a
            // resampler filled for the new ratio.
            last_burst_need_ *= card_rate_ / rate;
            started_ = false;
            restart_resampler(host_rate_ * speed_ / rate);
        }
        card_rate_ = rate;
        last_pull_time_ = t;
        ++pulls_;
        if (burst_start) {
            if (burst_need_ > 0) {
                // The largest of the recent bursts (over a second or two): a
                // card may take a short one (the sound it skips at the start
                // of a transfer) before a block, and two blocks at once now
                // and then (its clock woke late). A long skip (capture
                // restarted) is no block.
                if (burst_need_ < 0.25 * host_rate_)
                    last_burst_need_ = std::max(burst_need_, 0.99 * last_burst_need_);
                ++bursts_;
            }
            burst_need_ = 0;
        }
        const double need = double(frames) * host_rate_ * speed_ / rate;
        burst_need_ += need;
        const double keep = last_burst_need_ + target_;
        // The device's rhythm is known from a few waits on.
        const bool rhythm = waits_.size() - waits_head_ >= 2;
        // The level falls between deliveries: now, it is above its average
        // over time by the average wait less the time since the last one
        // (no more than the longest wait: the server may have paused).
        const double longest = longest_.empty() ? 0.0 : longest_.front().seconds;
        const double since = std::clamp(now() - last_delivery_, 0.0, longest);
        const double phase = (average_wait() - since) * host_rate_;
        // Catching up after a stop: the server's thread may hand over what
        // it kept only after the card's first pulls.
        if (late >= kStopGapSeconds && catch_up_from_ < 0) {
            catch_up_from_ = now();
            rush_arrived_ = -1;
        } else if (late < kStopGapSeconds) {
            catch_up_from_ = -1;
        }
        const bool rush_in = catch_up_from_ >= 0 && rush_arrived_ >= catch_up_from_ + kRushSeconds;
        if (late >= kStallSeconds && rush_in) {
            // Catching up after a stop of the process: what the card is
            // about to hear is the sound of the stop. What of it is not
            // here (the server dropped it, or the stop was longer than the
            // queue) is heard as silence, so that what the server kept
            // and what came since are heard in their place.
            stop_lag_ = std::max(stop_lag_, late);
            const double missing = keep + phase + waiting - double(level());
            if (burst_start && bursts_ >= kStartBursts && rhythm && missing > keep) {
                pad(missing);
                // A few milliseconds short (the process not scheduled for a
                // while, its capture thread late too) is a gap of a busy
                // host; more is the sound of a stop, said on its own.
                if (missing < kStopGapSeconds * host_rate_)
                    ++skips_;
                else
                    stopped_silence_ += missing / (host_rate_ * speed_);
                if (!started_) smoothed_error_ = 0;
                started_ = true;
            }
        } else if (stop_lag_ > 0) {
            longest_stop_ = std::max(longest_stop_, stop_lag_);
            stop_lag_ = 0;
        }
        double level_now = double(level()) - waiting;
        if (!started_ && burst_start && bursts_ >= kStartBursts && rhythm &&
            level_now >= keep + phase) {
            // Sound from the first block on; the newest block's and target's
            // worth on average, so that the queue adds no more than its
            // target to the latency.
            started_ = true;
            drop(level_now - keep - phase);
            level_now = double(level()) - waiting;
            smoothed_error_ = 0;
        }
        if (started_) {
            if (burst_start) {
                // A queue far beyond its target: nobody listened (capture
                // stopped, then restarted), or the rest of a rush came.
                if (level_now > keep + phase + kExcessSeconds * host_rate_) {
                    drop(level_now - keep - phase);
                    // The card heard a skip: of sound that came late, unless
                    // it is the rest of what a pause of the server left.
                    if (now() >= settle_until_) ++skips_;
                }
                double error = (double(level()) - waiting - keep) / host_rate_;
                // The level, smoothed over about two seconds: the device
                // delivers in bursts.
                double dt_burst = std::max(dt, last_burst_need_ / host_rate_);
                smoothed_error_ += std::min(1.0, dt_burst / 2.0) * (error - smoothed_error_);
                // Well above its target for a while (what came in a rush
                // after a late delivery): back to it now, not in the
                // minutes the trim would take.
                if (late < kStallSeconds && smoothed_error_ > kHoldSeconds + kTrimDeadBandSeconds) {
                    drop(double(level()) - waiting - keep - phase);
                    smoothed_error_ = 0;
                    if (now() >= settle_until_) ++skips_;
                }
            }
            // Within a few milliseconds of its target the queue is left
            // alone (the estimate of the device's rate keeps it there);
            // beyond, ten milliseconds more waiting is 50 ppm faster, and so
            // on, up to the trim's bound.
            const double beyond = std::copysign(
                std::max(0.0, std::abs(smoothed_error_) - kTrimDeadBandSeconds), smoothed_error_);
            double trim = std::clamp(beyond * 5e-4 / 0.1, -kTrim, kTrim);
            double io = host_rate_ * speed_ * (1 + trim) / rate;
            // The trim's steps are a few ppm: taken at once, no one hears them.
            resampler_->set_ratio(io);
            last_rate_ = rate;
            ratio_ = 1 / io;
            produce(out, frames, io, &got);
            if (got < frames && catch_up_from_ >= 0 && !rush_in) {
                // What the server kept is yet to come: silence for now
                // (the card is behind, and hears it a moment later).
                stopped_silence_ += double(frames - got) / rate;
                std::fill(out + size_t(channels_) * got, out + size_t(channels_) * frames, 0.0f);
                got = frames;
            }
            if (got < frames) {
                // Dry: hold the last value and fill up again.
                ++underruns_;
                dry_ = true;
                started_ = false;
            }
        }
    }
    pulled_seconds_ += dt;
    if (read_ > 65536) {
        fifo_.erase(fifo_.begin(), fifo_.begin() + ptrdiff_t(2 * read_));
        read_ = 0;
    }
    const size_t c = size_t(channels_);
    for (size_t i = got; i < frames; ++i)
        for (size_t k = 0; k < c; ++k) out[c * i + k] = realtime_ ? last_[k] : 0.0f;
    if (got > 0)
        for (size_t k = 0; k < c; ++k) last_[k] = out[c * (got - 1) + k];
}

}  // namespace host
