// The program under a long storm of keys on the fast clock: every keyboard
// command, long runs of a, A, f and F, rates typed at the R prompt, S and G
// to names that work and names that fail, freezes and the help screen, in an
// order and with pauses drawn from a seeded generator (FREQTIDE_SOAK_SEED
// repeats a run, FREQTIDE_SOAK_SECONDS sets its emulated length).
//
// While it runs, a monitor watches the capture from outside the program:
// every transfer the card's DMA channel is programmed for must stay inside
// one 64 KB page and (Sound Blaster) lie inside a block the loop has armed,
// or (Pro Audio Spectrum) stay clear of the blocks; every run the 8237
// makes on the channel (read from the bus trace) must be an upward write
// that (Sound Blaster) lies inside the block the next interrupt completes,
// or (Pro Audio Spectrum) stays clear of the blocks; every interrupt may
// fill only blocks that were armed when it came. Afterwards the vectors, the 8259
// masks, the DAC and the text mode must be as they were before the program
// ran, every GIF and state file written must read back whole, and the
// program must have ended with its banner.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/capture_ring.h"
#include "core/lifecycle.h"
#include "core/normalise.h"
#include "core/program.h"
#include "core/settings.h"
#include "core/state_file.h"
#include "display/palette.h"
#include "platform/dma8237.h"
#include "platform/pic8259.h"
#include "support/program_fixture.h"
#include "support/settings_check.h"

namespace {

using program_fixture::ProgramPc;

#if defined(__SANITIZE_ADDRESS__)
// Under the sanitizers a run is some four times slower: ten minutes.
constexpr uint32_t kDefaultSeconds = 600;
#else
constexpr uint32_t kDefaultSeconds = 3600;
#endif

uint32_t env_number(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? uint32_t(std::strtoul(v, nullptr, 10)) : fallback;
}

// --- the storm ---------------------------------------------------------------

// splitmix64: the same numbers on every machine and library.
struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }
    uint32_t range(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    // Spread evenly over the orders of magnitude between lo and hi.
    uint32_t log_range(uint32_t lo, uint32_t hi) {
        const double u = double(next() >> 11) / double(1ull << 53);
        return uint32_t(double(lo) * std::pow(double(hi) / double(lo), u));
    }
    template <class T, size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }
};

const char* const kGoodStateNames[] = {"FREQTIDE.INI", "SOAK1.INI", "SOAK2.INI", "SUBDIR\\S.INI",
                                       "soak3.ini"};
const char* const kGoodGifNames[] = {"G1.GIF",        "G2.GIF", "G3.GIF",
                                     "SUBDIR\\G.GIF", "pic",    "g4.gif"};
// A directory that is not there, a directory, a drive and a colon.
const char* const kBadStateNames[] = {"NODIR\\S.INI", "SUBDIR", "A:S.INI", "S:INI"};
const char* const kBadGifNames[] = {"NODIR\\G.GIF", "SUBDIR", "B:G.GIF", "G:GIF"};

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// The keys and what the generator expects of them.
struct Storm {
    std::string script;
    uint64_t planned_ms = 0;
    std::set<std::string> state_files;  // names an S command wrote
    std::set<std::string> gif_files;    // names a G command wrote
    std::map<std::string, int> commands;
};

// Writes a key script that runs for about `duration_ms` of the program's
// clock. It follows the settings as far as the keys decide them, so that it
// can keep the host's work bounded: a state with many frames per second
// (a high accel factor, a short FFT, a high rate) is left again soon, by the
// keys or by a freeze.
class StormWriter {
  public:
    StormWriter(uint64_t seed, uint64_t duration_ms, bool stereo)
        : rng_{seed}, duration_ms_(duration_ms), stereo_(stereo) {
        fft_ = stereo ? 512 : 1024;
    }

    Storm write() {
        while (t_ < duration_ms_) episode();
        // The end: a quit key (any of them), while frozen or not.
        static const char* const quits[] = {"q", "Q", "x", "X", "{Esc}", "{Ctrl-C}"};
        key(rng_.pick(quits), rng_.range(10, 2000));
        ++storm_.commands["quit"];
        storm_.planned_ms = t_;
        return std::move(storm_);
    }

  private:
    // Estimated host microseconds per millisecond of the program's clock.
    double load() const {
        if (frozen_) return 0.0;
        const int accel = accel_.empty() ? 1 : *accel_.rbegin();
        const double frames_per_block = accel < fft_ ? accel : fft_;
        const double frames_per_ms = double(rate_) * 1.05 / fft_ * frames_per_block / 1000.0;
        // Measured: about 1 us + 16 ns per point for a frame.
        return frames_per_ms * (1.0 + 0.016 * fft_) * (stereo_ ? 2 : 1);
    }

    void key(const std::string& text, uint32_t wait_ms) {
        if (wait_ms) storm_.script += "{wait " + std::to_string(wait_ms) + "}";
        storm_.script += text;
        spent_ += load() * wait_ms;
        t_ += wait_ms;
    }
    uint32_t typing() { return rng_.chance(20) ? rng_.range(1, 5) : rng_.range(20, 400); }
    void type(const std::string& text) {
        for (char c : text) {
            if (c == '{')
                key("{{", typing());
            else if (c == '}')
                key("}}", typing());
            else
                key(std::string(1, c), typing());
        }
    }

    void reset_statistics() { last_reset_ = t_; }
    // A block takes fft / rate seconds; over five of them since the last
    // reset, an 'a' may fall back to 1.
    bool fallback_possible() const {
        return double(t_ - last_reset_) * rate_ * 1.1 / 1000.0 > 5.0 * fft_;
    }

    void press_a() {
        std::set<int> next;
        for (int v : accel_) next.insert(v + 1);
        if (fallback_possible()) next.insert(1);
        accel_ = next;
        reset_statistics();
    }
    void press_A() {
        std::set<int> next;
        for (int v : accel_) next.insert(v == 1 ? 8 : v - 1);
        accel_ = next;
        reset_statistics();
    }
    int length_limit() const { return stereo_ ? 512 : 1024; }

    // Waits in the present state for a while, less when it is a busy one.
    void linger(uint32_t lo, uint32_t hi) {
        uint32_t ms = rng_.log_range(lo, hi);
        const double l = load();
        // A busy state keeps the host no more than about half a second.
        if (l > 0 && l * ms > 500000.0) ms = uint32_t(500000.0 / l) + 1;
        if (ms) key("z", ms);  // no command: the loop goes on
    }

    // Over the budget of ~15 us of host time per ms: cool down.
    bool over_budget() const { return spent_ > 15.0 * double(t_) + 2e6; }

    void cool_down() {
        ++storm_.commands["cool down"];
        if (!accel_.empty() && *accel_.rbegin() > 12 && rng_.chance(60)) {
            while (*accel_.rbegin() > 8) {
                key("A", rng_.range(1, 30));
                press_A();
            }
            return;
        }
        if (!frozen_) {
            key(" ", rng_.range(5, 200));
            frozen_ = true;
        }
        // Frozen, the program only waits for keys.
        while (over_budget()) {
            const uint32_t ms = rng_.range(2000, 30000);
            key(rng_.chance(50) ? "z" : "{F1}", ms);
        }
        key(" ", rng_.range(5, 500));
        frozen_ = false;
        reset_statistics();
    }

    void episode() {
        if (over_budget()) return cool_down();
        const uint32_t r = rng_.below(100);
        if (r < 16) return accel_run();
        if (r < 25) return fft_run();
        if (r < 36) return rate_command();
        if (r < 44) return save_state();
        if (r < 51) return save_gif();
        if (r < 59) return freeze();
        if (r < 65) return help();
        if (r < 93) return single_keys();
        return linger(200, 30000);
    }

    void accel_run() {
        const bool up = rng_.chance(50);
        const uint32_t n = rng_.chance(30) ? rng_.range(10, 40) : rng_.range(1, 9);
        const bool rapid = rng_.chance(40);
        for (uint32_t i = 0; i < n; ++i) {
            key(up ? "a" : "A", rapid ? rng_.range(1, 3) : rng_.range(20, 1500));
            up ? press_a() : press_A();
        }
        ++storm_.commands[up ? "a run" : "A run"];
        linger(10, 5000);
    }

    void fft_run() {
        const bool up = rng_.chance(50);
        const uint32_t n = rng_.range(1, 9);
        for (uint32_t i = 0; i < n; ++i) {
            key(up ? "f" : "F", rng_.chance(30) ? rng_.range(1, 5) : rng_.range(20, 2000));
            if (up)
                fft_ = fft_ * 2 > length_limit() ? 64 : fft_ * 2;
            else
                fft_ = fft_ / 2 < 64 ? length_limit() : fft_ / 2;
            reset_statistics();
        }
        ++storm_.commands[up ? "f run" : "F run"];
        linger(10, 5000);
    }

    // R, then what the line input keeps of the typed text decides the rate.
    void rate_command() {
        key(rng_.chance(50) ? "R" : "r", rng_.range(5, 2000));
        static const char* const rates[] = {"44100", "22050", "11025", "8000",  "5000",
                                            "88200", "99999", "3",     "48000", "0",
                                            "65535", "12a45", "x",     "1.5",   "123456"};
        std::string text;
        if (rng_.chance(40)) {
            const uint32_t digits = rng_.range(1, 5);
            for (uint32_t i = 0; i < digits; ++i) text += char('0' + rng_.below(10));
        } else {
            text = rng_.pick(rates);
        }
        type(text);
        // What the entry holds: accepted characters, upper case, five at most.
        std::string entered;
        for (char c : upper(text))
            if (entered.size() < 5 && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                                       c == '.' || c == '\\' || c == ':'))
                entered += c;
        const bool cancel = rng_.chance(15);
        if (rng_.chance(15)) {
            key("{Backspace}", typing());
            if (!entered.empty()) entered.pop_back();
        }
        key(cancel ? "{Esc}" : "{Enter}", typing());
        if (!cancel && !entered.empty()) {
            long v = std::strtol(entered.c_str(), nullptr, 10);
            const long limit = 88200 / (stereo_ ? 2 : 1);
            rate_ = int(v < 5000 ? 5000 : v > limit ? limit : v);
        }
        reset_statistics();
        ++storm_.commands[cancel ? "R cancelled" : "R"];
        linger(10, 10000);
    }

    // After S or G a message may wait up to 3 s for a key: one key that is
    // no command ends it, or is a no-op if no message came.
    void dismiss() {
        if (rng_.chance(70))
            key("z", rng_.range(1, 2900));
        else
            linger(3100, 8000);
    }

    void save_state() {
        key(rng_.chance(50) ? "S" : "s", rng_.range(5, 3000));
        const uint32_t r = rng_.below(100);
        if (r < 15) {
            key("{Esc}", typing());  // empties the name: nothing written
            ++storm_.commands["S cancelled"];
        } else if (r < 35) {
            key("{Enter}", typing());  // the offered name
            if (state_name_good_) storm_.state_files.insert(state_name_);
            ++storm_.commands["S offered name"];
        } else {
            for (size_t i = 0; i < state_name_.size(); ++i) key("{Backspace}", rng_.range(1, 50));
            const bool good = rng_.chance(70);
            const std::string name = good ? rng_.pick(kGoodStateNames) : rng_.pick(kBadStateNames);
            type(name);
            key("{Enter}", typing());
            state_name_ = upper(name);
            state_name_good_ = good;
            if (good) storm_.state_files.insert(state_name_);
            ++storm_.commands[good ? "S good name" : "S bad name"];
        }
        reset_statistics();
        dismiss();
    }

    void save_gif() {
        key(rng_.chance(50) ? "G" : "g", rng_.range(5, 3000));
        const uint32_t r = rng_.below(100);
        if (r < 10) {
            key("{Esc}", typing());
            ++storm_.commands["G cancelled"];
        } else if (r < 15) {
            key("{Enter}", typing());
            ++storm_.commands["G empty"];
        } else {
            const bool good = rng_.chance(75);
            const std::string name = good ? rng_.pick(kGoodGifNames) : rng_.pick(kBadGifNames);
            type(name);
            key("{Enter}", typing());
            if (good) storm_.gif_files.insert(upper(name));
            ++storm_.commands[good ? "G good name" : "G bad name"];
        }
        dismiss();
    }

    void freeze() {
        key("{Space}", rng_.range(5, 3000));
        frozen_ = !frozen_;
        if (!frozen_) reset_statistics();
        ++storm_.commands[frozen_ ? "freeze" : "unfreeze"];
        linger(10, 20000);
    }

    void help() {
        static const char* const keys[] = {"H", "h", "?", "/"};
        key(rng_.pick(keys), rng_.range(5, 3000));
        ++storm_.commands["help"];
        linger(10, 5000);
    }

    void single_keys() {
        // Everything else the table knows (the mixer keys and D do nothing in
        // freqtide-sb), and keys that are no command.
        static const char* const keys[] = {
            "w",      "W",      "p",       "P",           "L",  "l",  "E",    "e",
            "M",      "m",      "0",       "6",           "1",  "2",  "{Up}", "{Up}",
            "{Down}", "{Down}", "{Left}",  "{Right}",     "D",  "d",  "<",    ">",
            ",",      ".",      "[",       "]",           "{{", "}}", "j",    "{Tab}",
            "{F1}",   "{F10}",  "{Enter}", "{Backspace}", "9",  "z"};
        const uint32_t n = rng_.range(1, 12);
        for (uint32_t i = 0; i < n; ++i) key(rng_.pick(keys), typing());
        ++storm_.commands["single keys"];
        linger(10, 5000);
    }

    Random rng_;
    uint64_t duration_ms_;
    bool stereo_;
    uint64_t t_ = 0;
    double spent_ = 0;
    int rate_ = 44100;
    int fft_ = 1024;
    std::set<int> accel_{1};
    bool frozen_ = false;
    uint64_t last_reset_ = 0;
    std::string state_name_ = "FREQTIDE.INI";
    bool state_name_good_ = true;
    Storm storm_;
};

// --- the monitor -------------------------------------------------------------

// Watches the capture from outside the program: a probe every millisecond
// of the program's clock, a wrapper put in front of the program's interrupt
// handler (the probe puts it there whenever the program has just installed
// its handler, and the program's own restore takes it out again), and the
// bus trace, read at every probe and every interrupt, for what the 8237
// really moved on the card's channel and when it reached terminal count.
class CaptureMonitor {
  public:
    // Records the trace must hold between two looks: a millisecond of bus
    // cycles and the far calls of many frames drawn in no time.
    static constexpr size_t kTraceRecords = size_t(1) << 18;

    CaptureMonitor(ProgramPc& pc, uint8_t vector, int channel)
        : pc_(pc), m_(pc.machine()), vector_(vector), channel_(channel) {
        original_ = m_.get_vector(vector_);
        wrapper_ =
            m_.register_native(0xE000, "soak monitor", [this](pc::Regs& r) { on_interrupt(r); });
        m_.trace().set_capacity(kTraceRecords);
        m_.trace().start();
        schedule();
    }
    ~CaptureMonitor() {
        m_.scheduler().cancel(event_);
        m_.trace().stop();
    }

    std::vector<std::string> faults;
    uint64_t fault_count = 0;
    uint64_t probes = 0, interrupts = 0, transfers = 0, runs = 0, wraps = 0, blocks = 0;

  private:
    void schedule() {
        event_ = m_.scheduler().after(pc::kMillisecond, [this] {
            probe();
            schedule();
        });
    }

    void fault(const std::string& what) {
        ++fault_count;
        if (faults.size() < 20)
            faults.push_back("at " + std::to_string(m_.now() / pc::kMillisecond) + " ms: " + what);
    }

    static uint32_t block_bytes() {
        return kPasBuild ? uint32_t(settings.stereo + 1) * 2048 : 1024;
    }
    uint32_t block_start(int i) const { return m_.linear_of(ring.block_data[i]); }

    void probe() {
        ++probes;
        read_trace();
        const pc::FarPtr v = m_.get_vector(vector_);
        if (!(v == wrapper_) && !(v == original_)) {
            handler_ = v;
            m_.set_vector(vector_, wrapper_);
            // A new capture: what the channel did before is no transfer
            // that an interrupt through the wrapper will end.
            ended_runs_.clear();
            terminal_count_ = false;
            ++wraps;
        }
        const pc::Dma8237& dma = pc_.dma();
        if (!dma.masked(channel_)) check_transfer("running", -1);
    }

    // The transfer the channel is programmed for: one page, and where it
    // may write. `block` >= 0: it must be that block (a transfer that has
    // just ended into the block being completed).
    void check_transfer(const char* when, int block) {
        const pc::Dma8237& dma = pc_.dma();
        ++transfers;
        const bool words = channel_ >= 4;
        const uint32_t address = dma.base_address(channel_);
        const uint32_t units = dma.base_count(channel_) + 1;
        const uint32_t start = words ? (uint32_t(dma.page(channel_) & 0xFE) << 16) | (address << 1)
                                     : (uint32_t(dma.page(channel_)) << 16) | address;
        const uint32_t bytes = words ? 2 * units : units;
        char text[160];
        std::snprintf(text, sizeof text, "%s transfer at %05X, %u bytes, mode %02X", when, start,
                      bytes, dma.mode(channel_));
        if (address + units > 0x10000) fault(std::string(text) + " crosses a 64 KB page");
        if (dma.transfer_type(channel_) != pc::Dma8237::kWrite || (dma.mode(channel_) & 0x20))
            fault(std::string(text) + " is no upward write to memory");
        if (!ring.block_data[0]) return;
        if (kPasBuild) {
            // The card's own buffer: the blocks are filled by copies only.
            for (int i = 0; i < 4; ++i) {
                const uint32_t b = block_start(i);
                if (start < b + block_bytes() && b < start + bytes)
                    fault(std::string(text) + " overlaps block " + std::to_string(i));
            }
            return;
        }
        for (int i = 0; i < 4; ++i) {
            const uint32_t b = block_start(i);
            if (start >= b && start + bytes <= b + block_bytes() && ring.block_armed[i] == 1 &&
                (block < 0 || block == i))
                return;
        }
        std::string armed;
        for (int i = 0; i < 4; ++i) armed += ring.block_armed[i] ? '1' : '0';
        fault(std::string(text) + " is not inside " +
              (block < 0 ? std::string("an armed block") : "block " + std::to_string(block)) +
              " (armed " + armed + ")");
    }

    static std::string describe(const pc::TraceRecord& run, int channel) {
        const uint32_t bytes = run.count * (channel >= 4 ? 2 : 1);
        char text[160];
        std::snprintf(text, sizeof text, "a run of %u bytes at %05X (mode %02X)", bytes, run.value,
                      run.mode);
        return text;
    }

    // What the trace has recorded since the last look: the channel's runs,
    // each an upward write; on the Pro Audio Spectrum each clear of the
    // blocks, on the Sound Blaster kept for the interrupt that ends their
    // transfer. Runs from before the blocks moved (a new allocation) are
    // not held against the new blocks.
    void read_trace() {
        const pc::Trace& trace = m_.trace();
        if (trace.first_kept() > seen_) {
            fault("the trace dropped " + std::to_string(trace.first_kept() - seen_) +
                  " records between two looks");
            seen_ = trace.first_kept();
        }
        const bool blocks_moved =
            std::memcmp(blocks_seen_, ring.block_data, sizeof blocks_seen_) != 0;
        std::memcpy(blocks_seen_, ring.block_data, sizeof blocks_seen_);
        if (blocks_moved) ended_runs_.clear();
        for (; seen_ < trace.recorded(); ++seen_) {
            const pc::TraceRecord& r = trace.at(seen_);
            if (r.where != uint32_t(channel_)) continue;
            if (r.kind == pc::TraceKind::DmaTerminalCount) terminal_count_ = true;
            if (r.kind != pc::TraceKind::DmaTransfer) continue;
            ++runs;
            if (((r.mode >> 2) & 3) != pc::Dma8237::kWrite || (r.mode & 0x20))
                fault(describe(r, channel_) + " is no upward write to memory");
            if (!ring.block_data[0] || blocks_moved) continue;
            if (!kPasBuild) {
                ended_runs_.push_back(r);
                continue;
            }
            const uint32_t bytes = r.count * (channel_ >= 4 ? 2 : 1);
            for (int i = 0; i < 4; ++i) {
                const uint32_t b = block_start(i);
                if (r.value < b + block_bytes() && b < r.value + bytes)
                    fault(describe(r, channel_) + " overlaps block " + std::to_string(i));
            }
        }
    }

    // A Sound Blaster transfer has ended (the trace has the 8237's terminal
    // count): every byte the runs since the last interrupt moved must lie
    // in `block`, the block the handler is about to complete, and that
    // block must be armed.
    void check_ended_runs(int block) {
        const uint32_t b = block_start(block);
        std::string armed;
        for (int i = 0; i < 4; ++i) armed += ring.block_armed[i] ? '1' : '0';
        for (const pc::TraceRecord& r : ended_runs_) {
            if (r.value < b || r.value + r.count > b + block_bytes() ||
                ring.block_armed[block] != 1)
                fault("ended transfer: " + describe(r, channel_) + " is not inside block " +
                      std::to_string(block) + " (armed " + armed + ")");
        }
    }

    void on_interrupt(pc::Regs& regs) {
        ++interrupts;
        if (handler_.is_null()) {
            fault("interrupt through the monitor with no handler behind it");
            return;
        }
        read_trace();
        int16_t armed[4];
        for (int i = 0; i < 4; ++i) armed[i] = ring.block_armed[i];
        const int16_t fill = ring.fill_index;
        const int32_t completed = ring.completed_blocks;
        if (!kPasBuild && terminal_count_) {
            // A transfer has ended: what it was programmed for and what it
            // moved must both be the block the handler is about to complete.
            check_transfer("ended", fill);
            if (ring.block_data[0]) check_ended_runs(fill);
        }
        ended_runs_.clear();
        terminal_count_ = false;
        const uint32_t size = block_bytes();
        if (ring.block_data[0]) {
            saved_.resize(size_t(4) * size);
            for (int i = 0; i < 4; ++i)
                if (armed[i] != 1) std::memcpy(&saved_[size_t(i) * size], ring.block_data[i], size);
        }

        m_.call_interrupt_handler(handler_, regs);

        const int32_t done = ring.completed_blocks - completed;
        for (int32_t k = 0; k < done && k < 4; ++k) {
            ++blocks;
            const int b = (fill + k) & 3;
            if (armed[b] != 1) fault("block " + std::to_string(b) + " completed but not armed");
        }
        if (ring.block_data[0]) {
            for (int i = 0; i < 4; ++i)
                if (armed[i] != 1 &&
                    std::memcmp(&saved_[size_t(i) * size], ring.block_data[i], size) != 0)
                    fault("block " + std::to_string(i) +
                          " written by the interrupt while not armed");
        }
    }

    ProgramPc& pc_;
    pc::Machine& m_;
    uint8_t vector_;
    int channel_;
    pc::FarPtr original_{}, wrapper_{}, handler_{};
    pc::Scheduler::EventId event_ = 0;
    uint64_t seen_ = 0;  // the next trace record to read
    uint8_t* blocks_seen_[4] = {};
    std::vector<pc::TraceRecord> ended_runs_;  // since the last interrupt
    bool terminal_count_ = false;              // since the last interrupt
    std::vector<uint8_t> saved_;
};

// --- the files ---------------------------------------------------------------

std::vector<std::string> files_below(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out.push_back(std::filesystem::relative(e.path(), dir).generic_string());
    return out;
}

// DOS names use backslashes; the test reads the host's files.
std::string host_name(std::string dos) {
    for (char& c : dos)
        if (c == '\\') c = '/';
    return dos;
}

std::string dos_name(std::string relative) {
    for (char& c : relative)
        if (c == '/') c = '\\';
    return relative;
}

// A GIF the G command wrote: 800 x 600, one image over the whole screen, the
// colour table of one of the seven palettes.
std::string gif_fault(const std::filesystem::path& path) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    if (!gif) return "giflib cannot open it (" + std::to_string(error) + ")";
    std::string fault;
    if (DGifSlurp(gif) != GIF_OK) {
        fault = "giflib cannot read it (" + std::to_string(gif->Error) + ")";
    } else if (gif->SWidth != 800 || gif->SHeight != 600 || gif->ImageCount != 1) {
        fault = "not one 800 x 600 image";
    } else if (gif->SavedImages[0].ImageDesc.Width != 800 ||
               gif->SavedImages[0].ImageDesc.Height != 600) {
        fault = "the image is not the whole screen";
    } else if (!gif->SColorMap || gif->SColorMap->ColorCount != 256) {
        fault = "no 256-colour table";
    } else {
        bool palette = false;
        for (int16_t p = 0; p < 7 && !palette; ++p) {
            PaletteTable table;
            make_palette(&table, p);
            palette = true;
            for (int i = 0; i < 256 && palette; ++i) {
                const GifColorType& c = gif->SColorMap->Colors[i];
                palette = c.Red == table.rgb[i][0] && c.Green == table.rgb[i][1] &&
                          c.Blue == table.rgb[i][2];
            }
        }
        if (!palette) fault = "the colour table is none of the palettes";
    }
    DGifCloseFile(gif, &error);
    return fault;
}

// A state file the S command wrote: the writer's lines, each whole, and
// settings in range once read back and normalised.
std::string state_fault(ProgramPc& pc, const std::string& name) {
    const std::string text = pc.read_file(host_name(name)).value_or("");
    std::vector<std::string> keys = {"Sample rate",    "FFT length",       "Accel factor",
                                     "Pixel height",   "Window function",  "Log mode",
                                     "Log scale base", "Log scale factor", "Linear scale factor",
                                     "DB/Octave gain", "Embossed mode",    "Palette"};
    if (kPasBuild) {
        keys.push_back("Stereo");
        keys.push_back("Stereo L-R");
    }
    size_t pos = 0;
    for (const std::string& key : keys) {
        const size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) return "ends before the line of " + key;
        const std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        if (line.compare(0, key.size() + 2, key + ": ") != 0) return "line '" + line + "'";
        const std::string value = line.substr(key.size() + 2);
        char* stop = nullptr;
        std::strtod(value.c_str(), &stop);
        if (value.empty() || *stop != '\0') return "value in '" + line + "'";
    }
    if (pos != text.size()) return "more after the last line";
    const std::string dos = name;
    pc.call([&] {
        reset_program_state();
        std::strcpy(state_file_name, dos.c_str());
        read_state_file();
        normalise_settings();
    });
    const std::string range = settings_check::settings_fault(settings);
    if (!range.empty()) return "read back: " + range;
    return {};
}

// --- the test ------------------------------------------------------------------

struct SoakRun {
    const char* name;
    bool stereo;
    uint32_t share;  // of the emulated time, in percent
    // The card: Sound Blaster base, line and channel (BLASTER says the
    // same), or the Pro Audio Spectrum's line and channel.
    uint16_t base;
    uint8_t irq;
    uint8_t dma;
};

void PrintTo(const SoakRun& run, std::ostream* os) {
    *os << run.name;
}

class Soak : public ::testing::TestWithParam<SoakRun> {};

float test_signal(uint64_t n, int channel, double rate) {
    // Two steady tones, a slow sweep and a little noise, a bit different on
    // the two sides.
    const double t = double(n) / rate;
    uint64_t x = (n + 1) * 0x9E3779B97F4A7C15ull + uint64_t(channel);
    x ^= x >> 29;
    const double noise = double(int64_t(x * 0xBF58476D1CE4E5B9ull) >> 40) / double(1 << 23);
    const double sweep = 200.0 * std::pow(2.0, std::fmod(t, 10.0) * 0.6);
    return float(0.3 * std::sin(2 * M_PI * (channel ? 1500.0 : 1000.0) * t) +
                 0.2 * std::sin(2 * M_PI * sweep * t) + 0.05 * noise);
}

TEST_P(Soak, KeyStorm) {
    const SoakRun& run = GetParam();
    const uint32_t seconds = env_number("FREQTIDE_SOAK_SECONDS", kDefaultSeconds);
    const uint64_t seed = env_number("FREQTIDE_SOAK_SEED", 20240611) + run.irq * 16u + run.dma;
    const uint64_t duration_ms = uint64_t(seconds) * run.share * 10;
    const Storm storm = StormWriter(seed, duration_ms, run.stereo).write();
    RecordProperty("seed", std::to_string(seed));

    program_fixture::Options options;
    options.signal = test_signal;
    options.sb.base = run.base;
    options.sb.irq = run.irq;
    options.sb.dma = run.dma;
    options.pas.irq = run.irq;
    options.pas.dma = run.dma;
    if (!kPasBuild) {
        char blaster[40];
        std::snprintf(blaster, sizeof blaster, "BLASTER=A%X I%u D%u", run.base, run.irq, run.dma);
        options.dos.environment.push_back(blaster);
    }
    ProgramPc pc(options);
    std::filesystem::create_directories(pc.directory() / "SUBDIR");
    if (run.stereo) pc.write_file("FREQTIDE.INI", "Stereo: 1\r\n");
    pc.set_keys(storm.script);

    // What the program must give back.
    pc::Machine& m = pc.machine();
    std::vector<uint8_t> ivt(m.memory(), m.memory() + 1024);
    const uint8_t imr[2] = {m.pic()->imr(0), m.pic()->imr(1)};
    std::vector<uint8_t> dac(pc.video().dac(), pc.video().dac() + 768);
    const uint16_t mode = pc.video().current_mode();

    const int channel = run.dma;
    const uint8_t vector = uint8_t(run.irq < 8 ? 8 + run.irq : 0x70 + run.irq - 8);
    const auto host_start = std::chrono::steady_clock::now();
    int status = -1;
    uint64_t probes = 0, interrupts = 0, transfers = 0, runs = 0, blocks = 0;
    {
        CaptureMonitor monitor(pc, vector, channel);
        status = pc.run();
        for (const auto& f : monitor.faults) ADD_FAILURE() << f;
        EXPECT_EQ(monitor.fault_count, 0u) << "capture faults (the first 20 above)";
        probes = monitor.probes;
        interrupts = monitor.interrupts;
        transfers = monitor.transfers;
        runs = monitor.runs;
        blocks = monitor.blocks;
        EXPECT_GT(runs, 0u);
        EXPECT_GT(monitor.wraps, 0u);
        EXPECT_GT(blocks, 0u);
    }
    const double host_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    const double emulated_seconds = double(m.now()) / double(pc::kSecond);
    std::printf(
        "soak %s seed %llu: %.0f s emulated in %.1f s of host time; %llu probes, "
        "%llu interrupts, %llu transfers, %llu DMA runs, %llu blocks checked\n",
        run.name, (unsigned long long)seed, emulated_seconds, host_seconds,
        (unsigned long long)probes, (unsigned long long)interrupts, (unsigned long long)transfers,
        (unsigned long long)runs, (unsigned long long)blocks);
    for (auto& [command, count] : storm.commands)
        std::printf("  %-16s %d\n", command.c_str(), count);

    // The whole storm was typed, and the program ended normally.
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(pc.keyboard().closed()) << "the program ended before the storm did";
    EXPECT_GE(emulated_seconds * 1000.0, double(storm.planned_ms) * 0.99);
    const std::string banner = std::string("freqtide 1.0 - real-time audio spectrum analyser ") +
                               (kPasBuild ? "(PAS)\n" : "(SB)\n");
    const std::string& out = pc.output();
    const size_t last = out.rfind(banner);
    ASSERT_NE(last, std::string::npos)
        << "no banner in: " << out.substr(out.size() > 400 ? out.size() - 400 : 0);
    EXPECT_EQ(std::count(out.begin() + long(last), out.end(), '\n'), 2) << out.substr(last);

    // Everything the program took is back. DOS owns 22h-24h (the program's
    // Ctrl-Break handler is DOS's to remove at the program's end).
    for (int v = 0; v < 256; ++v) {
        if (v >= 0x22 && v <= 0x24) continue;
        EXPECT_EQ(std::memcmp(&ivt[size_t(v) * 4], m.memory() + v * 4, 4), 0)
            << "vector " << std::hex << v << " not restored";
    }
    EXPECT_EQ(m.pic()->imr(0), imr[0]);
    EXPECT_EQ(m.pic()->imr(1), imr[1]);
    EXPECT_TRUE(pc.dma().masked(channel));
    EXPECT_EQ(pc.video().current_mode(), mode);
    EXPECT_EQ(std::memcmp(dac.data(), pc.video().dac(), 768), 0) << "DAC not restored";

    // Only the files the storm asked for, each whole.
    std::set<std::string> expected = storm.gif_files;
    expected.insert(storm.state_files.begin(), storm.state_files.end());
    if (run.stereo) expected.insert("FREQTIDE.INI");
    for (const std::string& file : files_below(pc.directory())) {
        const std::string name = dos_name(file);
        EXPECT_TRUE(expected.count(name)) << "unexpected file " << name;
        if (storm.gif_files.count(name)) {
            EXPECT_EQ(gif_fault(pc.directory() / file), "") << name;
        } else if (storm.state_files.count(name)) {
            EXPECT_EQ(state_fault(pc, name), "") << name;
        }
    }
    for (const std::string& name : expected)
        EXPECT_TRUE(pc.read_file(host_name(name)).has_value()) << name << " was not written";
}

// An hour in all: the default card, and one on other lines (the second
// 8259 and a 16-bit DMA channel for the Pro Audio Spectrum).
const SoakRun kRuns[] = {
#if defined(FREQTIDE_PAS)
    {"mono", false, 50, 0x388, 7, 1},
    {"stereo_d5_i10", true, 50, 0x388, 10, 5},
#else
    {"mono", false, 70, 0x220, 5, 1},
    {"a240_i7_d3", false, 30, 0x240, 7, 3},
#endif
};

std::string run_name(const ::testing::TestParamInfo<SoakRun>& p) {
    return p.param.name;
}

// Named by program, so that the two binaries' tests differ in name.
#if defined(FREQTIDE_PAS)
INSTANTIATE_TEST_SUITE_P(Pas, Soak, ::testing::ValuesIn(kRuns), run_name);
#else
INSTANTIATE_TEST_SUITE_P(Sb, Soak, ::testing::ValuesIn(kRuns), run_name);
#endif

}  // namespace
