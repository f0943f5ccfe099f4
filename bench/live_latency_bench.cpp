// Latency of the live path, end to end: a tone keyed on and off is played
// into the sound server (PulseAudio, or PipeWire's PulseAudio service,
// through its simple API with a short buffer) while freqtide-sb (or, built
// as live_latency_pas_bench with FREQTIDE_LATENCY_PAS, freqtide-pas in
// mono) runs on the realtime clock with the microphone; the time from each
// onset leaving the server's output to the first column whose tone bin
// lights in video memory. Run it with a server
// whose default source hears its default output (bench/run starts one).
//
//     live_latency_bench FFT_LENGTH ONSETS [window]
//
// With `window` (a display needed) the program has its own window and the
// column counts when the window presents it; without, when it is in video
// memory.
//
// Prints "latency_ms median=M worst=W onsets=N block_ms=B ratio_ppm=R
// underruns=U target_ms=T": R is the range of the microphone queue's
// resampling ratio once settled (from 5 s on), U how often the queue ran
// dry, T its jitter buffer's target at the end.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/program.h"
#include "platform/host/audio_sources.h"
#include "platform/host/bridge.h"
#include "platform/host/config.h"
#include "platform/host/machine_builder.h"
#include "platform/host/window.h"

namespace {

constexpr double kTone = 3000;
constexpr double kOn = 0.3, kOff = 0.3;  // seconds
constexpr int kRate = 48000;
constexpr int kLit = 100;  // a tone bin this bright is lit

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::mutex onsets_lock;
std::vector<double> onsets;  // host seconds at which an onset left the output
std::atomic<bool> playing{true};

// Plays the keyed tone; notes when each onset is played.
void player() {
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, kRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(kRate * 4 / 100);  // 10 ms of float samples
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "freqtide latency", PA_STREAM_PLAYBACK, nullptr, "tone",
                                 &ss, nullptr, &attr, &err);
    if (!s) {
        std::fprintf(stderr, "live_latency_bench: cannot play: %s\n", pa_strerror(err));
        std::exit(1);
    }
    constexpr int kChunk = kRate / 400;  // 2.5 ms
    std::vector<float> buf(kChunk);
    uint64_t n = 0;
    const uint64_t period = uint64_t((kOn + kOff) * kRate);
    while (playing) {
        bool onset = false;
        for (int i = 0; i < kChunk; ++i, ++n) {
            uint64_t at = n % period;
            if (at == 0) onset = true;
            buf[i] = at < uint64_t(kOn * kRate)
                         ? float(0.5 * std::sin(2 * M_PI * kTone * double(n) / kRate))
                         : 0.0f;
        }
        if (pa_simple_write(s, buf.data(), buf.size() * sizeof(float), &err) < 0) break;
        if (onset) {
            // The chunk's last sample is played after the latency; its
            // first (the onset) one chunk before that.
            pa_usec_t latency = pa_simple_get_latency(s, &err);
            double at = now_s() + double(latency) * 1e-6 - double(kChunk) / kRate;
            std::lock_guard<std::mutex> g(onsets_lock);
            onsets.push_back(at);
        }
    }
    pa_simple_free(s);
}

// Stands between the card and the microphone's input and notes, for each
// onset the card takes, where its time went before the column: the host
// time of the card's read (a burst: the reads of one moment), how many
// frames of that burst came after the onset (the card's block still
// filling), and the queue's level and target after the burst.
class Tap : public pc::AudioInput {
  public:
    Tap(std::unique_ptr<pc::AudioInput> inner, const host::CaptureFifo* fifo)
        : inner_(std::move(inner)), fifo_(fifo) {}
    void read(float* out, size_t frames, int channels, double rate) override {
        const double t = now_s();
        if (t - burst_at_ > 0.001) close_burst();
        if (!open_) {
            open_ = true;
            burst_at_ = t;
            burst_frames_ = 0;
        }
        inner_->read(out, frames, channels, rate);
        rate_ = rate;
        for (size_t i = 0; i < frames; ++i) {
            const float x = std::abs(out[i * size_t(channels)]);
            if (x >= 0.02f && quiet_ > rate * 0.1) pending_.push_back(burst_frames_ + i);
            quiet_ = x < 0.02f ? quiet_ + 1 : 0;
        }
        burst_frames_ += frames;
        if (fifo_) {
            level_ = double(fifo_->level()) / fifo_->host_rate();
            target_ = fifo_->target_seconds();
        }
    }
    void skip(size_t frames, int channels, double rate) override {
        inner_->skip(frames, channels, rate);
    }
    bool keeps_own_pace() const override { return inner_->keeps_own_pace(); }
    void attach(const pc::Machine& m) override { inner_->attach(m); }
    void close_burst() {
        if (!open_) return;
        open_ = false;
        for (size_t at : pending_) {
            Taken k;
            k.read_at = burst_at_;
            k.after = double(burst_frames_ - at) / rate_;
            k.level = level_;
            k.target = target_;
            taken.push_back(k);
        }
        pending_.clear();
        bursts.push_back(burst_at_);
    }
    struct Taken {
        double read_at, after, level, target;
    };
    std::vector<Taken> taken;
    std::vector<double> bursts;

  private:
    std::unique_ptr<pc::AudioInput> inner_;
    const host::CaptureFifo* fifo_;
    bool open_ = false;
    double burst_at_ = 0, rate_ = 1, level_ = 0, target_ = 0;
    size_t burst_frames_ = 0;
    double quiet_ = 0;
    std::vector<size_t> pending_;
};

// Watches the tone's row: in video memory when the program may have drawn
// (each host poll, and as the PC goes idle); or, given the program's own
// host side with its window, in what the window last presented, after each
// of the window's turns.
class Watcher : public pc::HostBridge {
  public:
    Watcher(int bin, const host::CaptureFifo* fifo, host::Bridge* bridge = nullptr,
            const host::Window* window = nullptr)
        : row_(599 - bin),
          lit_(775, false),
          fifo_(fifo),
          bridge_(bridge),
          window_(window),
          shown_(800, 0) {}
    void poll(pc::Machine& m) override {
        if (fifo_ && fifo_->started() && now_s() >= settled_) {
            min_ratio = std::min(min_ratio, fifo_->ratio());
            max_ratio = std::max(max_ratio, fifo_->ratio());
        }
        if (bridge_) bridge_->poll(m);
        look(m);
    }
    void wait_until(pc::Machine& m, pc::Ticks until) override {
        look(m);
        if (bridge_) {
            // The bridge refreshes the window, if at all, before it sleeps.
            const double before = now_s();
            bridge_->wait_until(m, until);
            look(m, before);
            return;
        }
        pc::Ticks ahead = until - m.host_elapsed();
        if (ahead > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ahead));
    }
    bool wait_for_input(pc::Machine& m) override {
        return bridge_ ? bridge_->wait_for_input(m) : false;
    }
    pc::Ticks look_interval() const override {
        return bridge_ ? bridge_->look_interval() : pc::HostBridge::look_interval();
    }
    pc::Ticks event_slack() const override { return bridge_ ? bridge_->event_slack() : 0; }

    std::vector<double> latencies;
    struct Seen {
        double onset, lit;
    };
    std::vector<Seen> seen;
    double min_ratio = 1e9, max_ratio = 0;

  private:
    void look(pc::Machine& m, double t = now_s()) {
        const uint8_t* row = m.video_memory() + size_t(row_) * 800 + 25;
        if (window_) {
            // A refresh just presented the picture (video memory as it is
            // now): its tone row has changed.
            const uint32_t* shown = window_->pixels().data() + size_t(row_) * 800;
            if (std::equal(shown, shown + 800, shown_.begin())) return;
            std::copy(shown, shown + 800, shown_.begin());
        }
        for (int x = 0; x < 775; ++x) {
            bool lit = row[x] >= kLit;
            // The cursor column (colours 1 and 2) clears a column's state.
            if (row[x] == 1 || row[x] == 2) lit_[x] = false;
            if (lit && !lit_[x]) first_lit(t);
            lit_[x] = lit;
        }
    }

    void first_lit(double t) {
        std::lock_guard<std::mutex> g(onsets_lock);
        // The newest onset before this column that has no column yet.
        while (next_ < onsets.size() && onsets[next_] <= t) {
            if (next_ + 1 < onsets.size() && onsets[next_ + 1] <= t) {
                ++next_;  // an onset whose column came later than the next onset
                continue;
            }
            if (onsets[next_] > start_skip_) {
                latencies.push_back(t - onsets[next_]);
                seen.push_back({onsets[next_], t});
            }
            ++next_;
            break;
        }
    }
    int row_;
    std::vector<bool> lit_;
    size_t next_ = 0;
    double start_skip_ = now_s() + 1.5;  // capture settling in
    const host::CaptureFifo* fifo_;
    double settled_ = now_s() + 5;
    host::Bridge* bridge_;
    const host::Window* window_;
    std::vector<uint32_t> shown_;
};

}  // namespace

int main(int argc, char** argv) {
    const bool in_window = argc == 4 && std::string(argv[3]) == "window";
    if (argc != 3 && !in_window) {
        std::fprintf(stderr, "usage: live_latency_bench FFT_LENGTH ONSETS [window]\n");
        return 2;
    }
    const int length = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    std::thread play(player);

    host::MachineSpec spec;
#ifdef FREQTIDE_LATENCY_PAS
    spec.card = host::Card::ProAudioSpectrum;
    const char* program = "freqtide-pas";
#else
    spec.card = host::Card::SoundBlaster;
    const char* program = "freqtide-sb";
#endif
    spec.machine.clock = pc::ClockMode::Realtime;
    char dir[] = "/tmp/freqtide-latency-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    spec.dos.current_directory = dir;
    std::ofstream(std::string(dir) + "/FREQTIDE.INI")
        << "Sample rate: 44100\r\nFFT length: " << length << "\r\n";
    const double seconds = 1.5 + (kOn + kOff) * (count + 1);
    spec.keys =
        *pc::parse_key_script("{wait " + std::to_string(int(seconds * 1000)) + "}q", nullptr);
    auto mic = host::make_input("mic", pc::ClockMode::Realtime);
    const host::CaptureFifo* fifo = host::capture_fifo(mic.get());
    auto tap_owned = std::make_unique<Tap>(std::move(mic), fifo);
    Tap* tap = tap_owned.get();
    auto setup = host::build_machine(spec, std::move(tap_owned));
    // The Sound Blaster samples at 1 MHz over a whole number of microseconds;
    // the Pro Audio Spectrum divides the timer's 1.19318 MHz.
    const int sb_period_us = 1000000 / 44100;
    const double card_rate =
        setup->sb ? 1000000.0 / sb_period_us : 1193180.0 / std::floor(1193180.0 / 44100);
    std::unique_ptr<host::Window> window;
    std::unique_ptr<host::Bridge> bridge;
    if (in_window) {
        std::string error;
        window = host::Window::open(false, host::ScaleMode::Integer, program, &error);
        if (!window) {
            std::fprintf(stderr, "live_latency_bench: no window: %s\n", error.c_str());
            return 1;
        }
        bridge =
            std::make_unique<host::Bridge>(*setup->keyboard, *setup->video, window.get(), nullptr);
    }
    Watcher watcher(int(std::lround(kTone * length / card_rate)), fifo, bridge.get(), window.get());
    setup->machine->attach_host(&watcher);
    int status = host::run_program(*setup, &freqtide_entry, {program});
    setup->machine->attach_host(nullptr);
    playing = false;
    play.join();
    std::vector<double> l = watcher.latencies;
    if (status != 0 || l.empty()) {
        std::fprintf(stderr, "live_latency_bench: status %d, %zu onsets seen\n", status, l.size());
        return 1;
    }
    std::sort(l.begin(), l.end());
    std::printf(
        "latency_ms median=%.1f worst=%.1f onsets=%zu block_ms=%.1f ratio_ppm=%.1f underruns=%llu "
        "target_ms=%.1f\n",
        1000 * l[l.size() / 2], 1000 * l.back(), l.size(), 1000 * length / card_rate,
        watcher.max_ratio > 0 ? 1e6 * (watcher.max_ratio - watcher.min_ratio) / watcher.min_ratio
                              : -1.0,
        fifo ? (unsigned long long)fifo->underruns() : 0ull,
        fifo ? 1000 * fifo->target_seconds() : 0.0);
    tap->close_burst();
    // Where the time went, per onset (medians): the onset's way to the card
    // (server, capture, resampler, queue), the card's block still filling
    // after it, and the card's read to the lit column (the program's turn,
    // or a block more when the block that took the onset did not light).
    std::vector<double> way, fill, column, queue;
    size_t same = 0;
    for (const Watcher::Seen& s : watcher.seen) {
        auto k = std::find_if(tap->taken.begin(), tap->taken.end(), [&](const Tap::Taken& e) {
            return e.read_at > s.onset && e.read_at <= s.lit;
        });
        if (k == tap->taken.end()) continue;
        way.push_back(k->read_at - k->after - s.onset);
        fill.push_back(k->after);
        column.push_back(s.lit - k->read_at);
        queue.push_back(k->level);
        auto next = std::upper_bound(tap->bursts.begin(), tap->bursts.end(), k->read_at);
        if (next == tap->bursts.end() || s.lit < *next) ++same;
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) return -1.0;
        std::sort(v.begin(), v.end());
        return 1000 * v[v.size() / 2];
    };
    std::printf(
        "breakdown way_ms=%.1f queue_after_ms=%.1f fill_ms=%.1f column_ms=%.1f "
        "lit_in_its_block=%zu/%zu\n",
        median(way), median(queue), median(fill), median(column), same, way.size());
    std::filesystem::remove_all(dir);
    return 0;
}
