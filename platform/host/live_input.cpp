#include "platform/host/live_input.h"

#include <SDL.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/host/config.h"
#include "platform/host/pipewire_sinks.h"

namespace host {

namespace {

double host_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A thread that carries the live sound is put ahead of the host's
// ordinary work. On a busy host it would otherwise wait its turn behind
// every other process, and a turn taken late is a gap the card hears. Such
// threads: the emulated PC's, whose card takes the deliveries; those SDL
// and the sound server's library start for the device (SDL's PipeWire
// driver hands the sound over from threads of ordinary priority), which
// start from it and take its scheduling; and the one that calls back with
// the deliveries. Realtime scheduling at the lowest priority, where the
// host grants it: ahead of every ordinary process, behind the sound
// server's own threads; each wakes for a moment's work and sleeps again.
// Else what SDL can get (RTKit on a desktop).
bool run_ahead_of_the_host() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return true;
    SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL);
    return false;
}

// The present thread ahead of the host's work for its lifetime.
class AheadOfTheHost {
  public:
    AheadOfTheHost() {
        pthread_getschedparam(pthread_self(), &policy_, &param_);
        raised_ = run_ahead_of_the_host();
    }
    ~AheadOfTheHost() {
        if (raised_) pthread_setschedparam(pthread_self(), policy_, &param_);
    }
    AheadOfTheHost(const AheadOfTheHost&) = delete;
    AheadOfTheHost& operator=(const AheadOfTheHost&) = delete;

  private:
    int policy_ = SCHED_OTHER;
    sched_param param_{};
    bool raised_ = false;
};

// A host capture device. SDL's audio thread hands over each delivery in a
// callback, which notes the host time it came at: the estimate of the
// device's rate and the jitter buffer see the device's own rhythm, not the
// moments the card happens to pull.
class MicSource : public Source {
  public:
    // `monitor`: `name` is an output ("" the default one), and what it
    // plays is recorded.
    static std::unique_ptr<MicSource> open(std::string name, bool monitor, pc::ClockMode clock,
                                           std::string* error, int card_bits) {
        std::unique_ptr<MicSource> m(new MicSource);
        m->card_bits_ = card_bits;
        m->label_ = std::string(monitor ? "monitor" : "mic") + (name.empty() ? "" : ":" + name);
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_SetHint(SDL_HINT_AUDIO_INCLUDE_MONITORS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            *error = std::string("audio: ") + SDL_GetError();
            return nullptr;
        }
        m->audio_started_ = true;
        if (monitor) {
            if (name.empty()) {
                char* output = nullptr;
                SDL_AudioSpec spec{};
                if (SDL_GetDefaultAudioInfo(&output, &spec, 0) != 0 || !output) {
                    *error = std::string("cannot tell the default output: ") + SDL_GetError();
                    return nullptr;
                }
                name = output;
                SDL_free(output);
            }
            if (sdl_driver_is_pipewire()) {
                // PipeWire has no monitor devices: a stream records an
                // output when it asks for it by its node name.
                for (const PipeWireSink& sink : pipewire_sinks())
                    if (sink.description == name)
                        m->pipewire_props_ = pipewire_monitor_props(sink.node_name);
                if (m->pipewire_props_.empty()) {
                    *error = "PipeWire has no output \"" + name + "\"";
                    return nullptr;
                }
            }
            name = monitor_device(name);
        }
        m->name_ = name;
        m->realtime_ = clock == pc::ClockMode::Realtime;
        // Before the device opens: the threads made for it start from this
        // one. (The fast clock's thread runs flat out: it stays as it is.)
        if (m->realtime_) m->ahead_ = std::make_unique<AheadOfTheHost>();
        if (!m->open_device()) {
            *error = "cannot open capture device \"" + (name.empty() ? "default" : name) +
                     "\": " + SDL_GetError();
            return nullptr;
        }
        // A device (a sound server's stream) may take a while to deliver
        // its first sound: the run starts when it does, so that the card's
        // first block hears it. A monitor (or a source made of one) has
        // nothing to give until its output next renders, and an output
        // whose players keep long buffers (PulseAudio's default: 2 s)
        // renders that far ahead at a time, so a new recording may wait
        // for its first sound as long.
        if (clock == pc::ClockMode::Realtime) {
            const double give_up = host_seconds() + kFirstSoundSeconds;
            while (!m->delivered() && host_seconds() < give_up) SDL_Delay(2);
        }
        return m;
    }
    ~MicSource() override {
        // What the user chose, as FREQTIDE_INPUT says it.
        const std::string device = "\"" + label_ + "\"";
        if (times_gone_ > 0) {
            add_run_note(
                times_back_ >= times_gone_
                    ? device + " went away during the run (" + std::to_string(times_gone_) +
                          " time(s)); the card heard silence until it came back"
                    : device + " went away during the run; the card heard silence from then on");
        }
        if (dev_) SDL_CloseAudioDevice(dev_);
        if (fifo_) absorb(*fifo_);
        if (breaks_ > 0)
            add_run_note("the sound server paused " + device + " " + std::to_string(breaks_) +
                         " time(s), the longest for " + seconds(longest_break_) +
                         ": the card heard silence meanwhile");
        if (stopped_silence_ > 0)
            add_run_note(
                "the program was stopped (the longest for " + seconds(longest_stop_) +
                "): of that time the card heard " + seconds(stopped_silence_) +
                " as silence, sound that " +
                (longest_stop_ > CaptureFifo::kMaxSeconds ? "was beyond the queue's 2 s or " : "") +
                "the sound server did not keep");
        if (late_ > 0) {
            add_run_note("the sound of " + device + " came late " + std::to_string(late_) +
                         " time(s) (the host was busy): the card heard a gap each time");
        }
        fifo_.reset();
        if (audio_started_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
        ahead_.reset();
    }

    void attach(const pc::Machine& m) override { machine_ = &m; }
    bool keeps_own_pace() const override { return true; }
    const CaptureFifo* fifo() const { return fifo_.get(); }

    // A mono card's read in one pull, not in chunks: the resampler's calls
    // cost the more the shorter they are.
    void read(float* out, size_t frames, int channels, double rate) override {
        if (channels == 1) return render(out, nullptr, frames, rate);
        Source::read(out, frames, channels, rate);
    }

    void render(float* left, float* right, size_t n, double rate) override {
        if (dev_ && SDL_GetAudioDeviceStatus(dev_) == SDL_AUDIO_STOPPED) {
            // The device went away (unplugged, its server stopped): the
            // card hears silence, and the device is looked for again once
            // a second.
            close_device();
            // Its queue ran dry as it went: that is the going away, said
            // on its own (the queue does not count it as late).
            if (fifo_) absorb(*fifo_);
            fifo_.reset();
            gone_at_ = host_seconds();
            next_try_ = gone_at_ + 1.0;
            ++times_gone_;
        }
        if (!dev_) {
            if (host_seconds() >= next_try_) {
                next_try_ = host_seconds() + 1.0;
                SDL_GetNumAudioDevices(1);  // the list as it is now
                if (open_device()) ++times_back_;
            }
            if (!dev_) {
                std::fill(left, left + n, 0.0f);
                if (right) std::fill(right, right + n, 0.0f);
                return;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            taken_.swap(pending_);
            taken_deliveries_.swap(deliveries_);
        }
        size_t at = 0;
        for (const Delivery& d : taken_deliveries_) {
            fifo_->push(taken_.data() + 2 * at, d.frames, d.time);
            at += d.frames;
        }
        taken_.clear();
        taken_deliveries_.clear();
        if (!right) return fifo_->pull(left, n, rate, 1);
        float out[2 * kChunk];
        fifo_->pull(out, n, rate, 2);
        for (size_t i = 0; i < n; ++i) {
            left[i] = out[2 * i];
            right[i] = out[2 * i + 1];
        }
    }

  private:
    static constexpr double kFirstSoundSeconds = 2.5;
    MicSource() = default;

    struct Delivery {
        double time;  // host seconds
        size_t frames;
    };

    // SDL's audio thread.
    static void SDLCALL on_audio(void* self, Uint8* stream, int len) {
        static_cast<MicSource*>(self)->take(reinterpret_cast<const float*>(stream),
                                            size_t(len) / (2 * sizeof(float)));
    }
    void take(const float* stereo, size_t frames) {
        const double t = host_seconds();
        thread_local bool asked = false;
        if (!asked) {
            asked = true;
            run_ahead_of_the_host();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // What waits for the card is bounded as the queue is (the card may
        // not pull for a while: capture stopped).
        // The newest is kept.
        const size_t most = size_t(CaptureFifo::kMaxSeconds * have_rate_);
        if (frames > most) {
            stereo += 2 * (frames - most);
            frames = most;
        }
        if (pending_.size() / 2 + frames > most) {
            size_t excess = pending_.size() / 2 + frames - most;
            pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(2 * excess));
            size_t gone = 0;
            for (; gone < deliveries_.size() && excess > 0; ++gone) {
                const size_t d = std::min(excess, deliveries_[gone].frames);
                deliveries_[gone].frames -= d;
                excess -= d;
                if (deliveries_[gone].frames > 0) break;
            }
            deliveries_.erase(deliveries_.begin(), deliveries_.begin() + ptrdiff_t(gone));
        }
        pending_.insert(pending_.end(), stereo, stereo + 2 * frames);
        // SDL hands a delivery of the server over in fragments, one right
        // after the other: one delivery, at the time of its first.
        if (!deliveries_.empty() && t - last_take_ < 0.001)
            deliveries_.back().frames += frames;
        else
            deliveries_.push_back(Delivery{t, frames});
        last_take_ = t;
        ever_delivered_ = true;
    }
    bool delivered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ever_delivered_;
    }

    bool open_device() {
        SDL_AudioSpec want{}, have{};
        want.freq = 48000;
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        // Short fragments: what the device holds back adds to the latency.
        want.samples = 128;
        want.callback = on_audio;
        want.userdata = this;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.clear();
            deliveries_.clear();
            have_rate_ = 48000;
        }
        if (!pipewire_props_.empty()) {
            // The default capture device, made a recording of the output by
            // the stream's properties (libpipewire reads them as it makes
            // SDL's stream; nothing else of ours looks at them).
            const char* own = std::getenv("PIPEWIRE_PROPS");
            const std::string saved = own ? own : "";
            setenv("PIPEWIRE_PROPS", pipewire_props_.c_str(), 1);
            dev_ = SDL_OpenAudioDevice(nullptr, 1, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
            if (own)
                setenv("PIPEWIRE_PROPS", saved.c_str(), 1);
            else
                unsetenv("PIPEWIRE_PROPS");
        } else {
            dev_ = SDL_OpenAudioDevice(name_.empty() ? nullptr : name_.c_str(), 1, &want, &have,
                                       SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
        }
        if (!dev_) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            have_rate_ = have.freq;
        }
        fifo_ = std::make_unique<CaptureFifo>(
            have.freq, realtime_, host_seconds,
            [this] {
                return machine_ ? double(machine_->behind_host()) / double(pc::kSecond) : 0.0;
            },
            card_bits_);
        SDL_PauseAudioDevice(dev_, 0);
        return true;
    }

    void close_device() {
        // Closing waits for the callback to end; nothing of the device's is
        // left to take after it.
        SDL_CloseAudioDevice(dev_);
        dev_ = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.clear();
        deliveries_.clear();
    }

    // What a queue had to say, added up over the queues of the run (one
    // each time the device is opened).
    void absorb(const CaptureFifo& fifo) {
        late_ += fifo.late_deliveries();
        breaks_ += fifo.breaks();
        longest_break_ = std::max(longest_break_, fifo.longest_break());
        stopped_silence_ += fifo.stopped_silence();
        longest_stop_ = std::max(longest_stop_, fifo.longest_stop());
    }
    static std::string seconds(double s) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", s);
        return text;
    }

    std::string name_;
    // With SDL's PipeWire driver, a monitor: the properties of the stream
    // that records the output.
    std::string pipewire_props_;
    std::string label_;  // as FREQTIDE_INPUT gave it: mic, mic:NAME, monitor, monitor:NAME
    bool realtime_ = false;
    // The emulated PC's thread (the one that opened the device), while the
    // device is open.
    std::unique_ptr<AheadOfTheHost> ahead_;
    int card_bits_ = 16;
    const pc::Machine* machine_ = nullptr;
    double gone_at_ = 0, next_try_ = 0;
    int times_gone_ = 0, times_back_ = 0;
    SDL_AudioDeviceID dev_ = 0;
    bool audio_started_ = false;
    std::unique_ptr<CaptureFifo> fifo_;
    // Filled by the callback, taken by the card's pulls.
    std::mutex mutex_;
    std::vector<float> pending_, taken_;
    std::vector<Delivery> deliveries_, taken_deliveries_;
    double last_take_ = -1;
    double have_rate_ = 48000;
    bool ever_delivered_ = false;
    // Of the queues before the present one.
    uint64_t late_ = 0, breaks_ = 0;
    double longest_break_ = 0, stopped_silence_ = 0, longest_stop_ = 0;
};

}  // namespace

std::unique_ptr<Source> open_capture_source(std::string name, bool monitor, pc::ClockMode clock,
                                            std::string* error, int card_bits) {
    return MicSource::open(std::move(name), monitor, clock, error, card_bits);
}

const CaptureFifo* capture_fifo_of(const pc::AudioInput* input) {
    const auto* mic = dynamic_cast<const MicSource*>(input);
    return mic ? mic->fifo() : nullptr;
}

}  // namespace host
