// The sound the browser brings: the microphone (getUserMedia, frames from
// an audio worklet) and files it reads (WAV files in pieces as they play,
// other formats decoded by the browser), each resampled to the card's
// sample clock.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/audio_sources.h"
#include "platform/host/host_sources.h"
#include "platform/web/page.h"
#include "platform/web/resampler.h"

namespace host {

namespace {

// Writes `frames` frames from stereo `lr` as `channels` channels (one: the
// mean of the two).
void emit(const float* lr, float* out, size_t frames, int channels) {
    for (size_t i = 0; i < frames; ++i) {
        if (channels == 1) {
            out[i] = 0.5f * (lr[2 * i] + lr[2 * i + 1]);
        } else {
            out[channels * i] = lr[2 * i];
            out[channels * i + 1] = lr[2 * i + 1];
            for (int c = 2; c < channels; ++c) out[channels * i + c] = 0;
        }
    }
}

// A file the page holds, played once; then silence. The page reads it in
// pieces as the card gets to them, so only what the resampler still needs
// is in memory here, whatever the file's length.
class PageFile : public pc::AudioInput {
  public:
    PageFile(std::string name, double frames, double rate)
        : name_(std::move(name)), rate_(rate), frames_(frames) {}
    void read(float* out, size_t frames, int channels, double rate) override {
        buffer_.resize(2 * frames);
        const double step = rate_ / rate;
        size_t got = 0;
        if (!ended_) {
            // The kernel reaches its half width past the last output frame
            // (at most 13 input frames, more when the input is faster).
            fill(double(frames) * step + 16 * std::max(1.0, step) + 4);
            got = resampler_.pull(buffer_.data(), frames, step);
        }
        played_ += double(got) * step;
        if (played_ >= frames_ || got < frames) ended_ = true;
        std::fill(buffer_.begin() + ptrdiff_t(2 * got), buffer_.end(), 0.0f);
        emit(buffer_.data(), out, frames, channels);
    }
    bool has_end() const override { return true; }
    bool ended() const override { return ended_; }

  private:
    static constexpr size_t kPiece = 16384;

    // Pushes the file's frames until `need` of them wait (or the file and
    // the silence after it are all in).
    void fill(double need) {
        while (!tail_in_ && resampler_.waiting() < need) {
            const size_t n = size_t(std::min(double(kPiece), frames_ - next_));
            size_t got = 0;
            if (n > 0) {
                piece_.resize(2 * n);
                got = web::page_file_read(name_, next_, piece_.data(), n);
                if (got > 0) resampler_.push(piece_.data(), got);
                next_ += double(got);
            }
            if (got < n || n == 0) {
                // The end (or what the page could read of the file).
                frames_ = next_;
                piece_.assign(2 * web::Resampler::kTailFrames, 0.0f);
                resampler_.push(piece_.data(), web::Resampler::kTailFrames);
                tail_in_ = true;
            }
        }
    }

    std::string name_;
    double rate_;
    double frames_;
    double next_ = 0;  // the next frame to read from the page
    double played_ = 0;
    bool tail_in_ = false;
    bool ended_ = false;
    web::Resampler resampler_;
    std::vector<float> buffer_, piece_;
};

// The microphone. Realtime clock: frames wait in a short queue (the
// latency it adds) and the card hears them at its own clock; the queue is
// steered by at most 500 ppm to stay near its target, a queue far beyond it
// (nobody listened: the tab was hidden) drops the oldest, and a dry queue
// holds the last value until it has filled again. Fast clock: what has
// arrived, then silence.
class PageMic : public pc::AudioInput {
  public:
    PageMic(double device_rate, bool realtime) : rate_(device_rate), realtime_(realtime) {}
    bool keeps_own_pace() const override { return true; }
    void read(float* out, size_t frames, int channels, double rate) override {
        captured_.clear();
        web::page_take_capture(&captured_);
        if (!captured_.empty()) resampler_.push(captured_.data(), captured_.size() / 2);
        buffer_.resize(2 * frames);
        double step = rate_ / rate;
        size_t got = 0;
        const double target = kTargetSeconds * rate_;
        if (!realtime_) {
            got = resampler_.pull(buffer_.data(), frames, step);
        } else {
            const double need = double(frames) * step;
            if (!started_ && resampler_.waiting() >= need + target) started_ = true;
            if (started_) {
                if (resampler_.waiting() > need + target + kExcessSeconds * rate_)
                    resampler_.drop_to(need + target);
                const double error = (resampler_.waiting() - need - target) / rate_;
                smoothed_ += 0.02 * (error - smoothed_);
                const double trim = std::clamp(smoothed_ * 5e-4 / 0.1, -kTrim, kTrim);
                got = resampler_.pull(buffer_.data(), frames, step * (1 + trim));
                if (got < frames) started_ = false;
            }
        }
        for (size_t i = got; i < frames; ++i) {
            buffer_[2 * i] = realtime_ ? last_[0] : 0.0f;
            buffer_[2 * i + 1] = realtime_ ? last_[1] : 0.0f;
        }
        if (got > 0) {
            last_[0] = buffer_[2 * got - 2];
            last_[1] = buffer_[2 * got - 1];
        }
        emit(buffer_.data(), out, frames, channels);
    }

  private:
    static constexpr double kTargetSeconds = 0.03;
    static constexpr double kExcessSeconds = 0.6;
    static constexpr double kTrim = 0.0005;

    double rate_;
    bool realtime_;
    bool started_ = false;
    double smoothed_ = 0;
    float last_[2] = {0, 0};
    web::Resampler resampler_;
    std::vector<float> captured_, buffer_;
};

// In a page: the microphone and files come from the browser, through the
// page's bridge.
class PageSource : public Source {
  public:
    explicit PageSource(std::unique_ptr<pc::AudioInput> in) : in_(std::move(in)) {}
    void render(float* left, float* right, size_t n, double rate) override {
        if (!right) return in_->read(left, n, 1, rate);
        float both[2 * kChunk];
        in_->read(both, n, 2, rate);
        for (size_t i = 0; i < n; ++i) {
            left[i] = both[2 * i];
            right[i] = both[2 * i + 1];
        }
    }
    bool has_end() const override { return in_->has_end(); }
    bool ended() const override { return in_->ended(); }

  private:
    std::unique_ptr<pc::AudioInput> in_;
};

// A microphone or a file (`spec` of those kinds) as the browser brings it.
std::unique_ptr<pc::AudioInput> make_page_source(const SourceSpec& spec, pc::ClockMode clock,
                                                 std::string* error) {
    if (spec.kind == SourceSpec::Kind::File) {
        double frames = 0, rate = 0;
        if (!web::page_file_info(spec.name, &frames, &rate) || rate <= 0) {
            *error = "the page holds no file \"" + spec.name + "\"";
            return nullptr;
        }
        return std::make_unique<PageFile>(spec.name, frames, rate);
    }
    const double rate = web::page_capture_rate();
    if (rate <= 0) {
        *error = "the page has no microphone (not allowed, or none there)";
        return nullptr;
    }
    return std::make_unique<PageMic>(rate, clock == pc::ClockMode::Realtime);
}

}  // namespace

std::unique_ptr<Source> open_host_source(const SourceSpec& spec, pc::ClockMode clock,
                                         std::string* error, int /*card_bits*/) {
    // The page resamples with a resampler of its own.
    auto in = make_page_source(spec, clock, error);
    return in ? std::make_unique<PageSource>(std::move(in)) : nullptr;
}

// The page's capture has a queue of its own.
const CaptureFifo* host_capture_fifo(const pc::AudioInput* /*input*/) {
    return nullptr;
}

// The browser decodes a file when the run starts; what it cannot decode is
// said then.
bool sound_file_decodes(const std::string& /*path*/, std::string* /*why*/) {
    return true;
}

}  // namespace host
