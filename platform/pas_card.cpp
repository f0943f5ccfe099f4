/*
 * Models a sound card's recording without an event per sample. Register accesses and one scheduled
 * event call catch_up, which works out how many sample ticks have passed since start_time_ and has
 * run_ticks move that many samples from the audio input to DMA. run_ticks also counts DMA cycles
 * on counter 1; when they run out it sets a status bit, and update_line turns status and enables
 * into the interrupt line. A register write has to catch up first, then change state, then
 * reschedule, because the planned event time depends on the state just written.
 */
#include "platform/pas_card.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace pc {

namespace {

constexpr uint32_t kTimerHz = 1193180;

// Register numbers at the primary base 0x388.
constexpr uint16_t kStatus = 0x0B89;
constexpr uint16_t kGates = 0x0B8A;
constexpr uint16_t kEnables = 0x0B8B;
constexpr uint16_t kPcmControl = 0x0F8A;
constexpr uint16_t kCounter0 = 0x1388;
constexpr uint16_t kCounter1 = 0x1389;
constexpr uint16_t kCounter2 = 0x138A;
constexpr uint16_t kTimerControl = 0x138B;
constexpr uint16_t kSampleSize = 0x8389;
constexpr uint16_t kProbeEF = 0xEF8B;
constexpr uint16_t kProbeFF = 0xFF8B;

constexpr uint8_t kGateCounter0 = 0x40;
constexpr uint8_t kGateCounter1 = 0x80;
constexpr uint8_t kPcmDma = 0x80;
constexpr uint8_t kPcmEnable = 0x40;
constexpr uint8_t kPcmMono = 0x20;
constexpr uint8_t kPcmPlayback = 0x10;
constexpr uint8_t kStatusBuffer = 0x08;

// Samples gathered from the input at a time.
constexpr size_t kChunkFrames = 512;

}  // namespace

void PasMixer::reset() {
    output_.fill(75);
    input_.fill(50);
    filter_ = 65;
}

uint8_t PasMixer::level(uint16_t mixer, uint16_t channel) const {
    if (channel >= kChannels) return 0;
    return levels(mixer)[channel];
}

void PasMixer::set_level(uint16_t mixer, uint16_t channel, uint8_t value) {
    if (channel >= kChannels) return;
    levels(mixer)[channel] = std::min<uint8_t>(value, 100);
}

double PasMixer::input_gain(int side) const {
    // External 3/10, CD 4/11, microphone 5/12.
    int base = side == 0 ? 3 : 10;
    return (input_[base] + input_[base + 1] + input_[base + 2]) / 150.0;
}

PasCard::PasCard(Machine& m, const PasConfig& config, IrqLine irq, DmaChannel dma,
                 AudioInput* input)
    : Device(m),
      config_(config),
      irq_(irq.driven_by(*this)),
      dma_(dma.requested_by(*this)),
      input_(input) {
    std::vector<uint16_t> regs;
    if (config_.card_present) {
        regs = {kStatus,   kGates,    kEnables,  kPcmControl,
                kCounter0, kCounter1, kCounter2, kTimerControl};
        if (config_.board_version != 0) {
            regs.push_back(kSampleSize);
            regs.push_back(kProbeEF);
            regs.push_back(kProbeFF);
        }
    }
    for (uint16_t reg : regs) {
        // The port moves with the base while the handlers keep the primary register number: base
        // 0x288 gives an XOR of 0x100, so 0x0B8B is claimed at 0x0A8B.
        claim_port(port_of(reg),
                   PortHandler{[this, reg](uint16_t) { return read_register(reg); },
                               [this, reg](uint16_t, uint8_t v) { write_register(reg, v); }});
    }
    reset();
}

PasCard::~PasCard() {
    machine_.scheduler().cancel(event_);
}

// The totals samples_moved_ and divisions_ended_ run on across a reset. start_time_ needs no
// clearing, as starting the clock sets it.
void PasCard::reset() {
    machine_.scheduler().cancel(event_);
    event_ = 0;
    status_ = enables_ = gates_ = pcm_control_ = sample_size_ = 0;
    version_ = config_.board_version & 7;
    for (auto& c : counter_) c = Counter{};
    clock_running_ = false;
    ticks_done_ = 0;
    right_next_ = false;
    frames_.clear();
    frame_pos_ = 0;
    mixer_.reset();
    update_line();
}

// DMA and enable must be set and playback clear: 0xC0 records, 0xD0 does not.
bool PasCard::recording() const {
    return clock_running_ &&
           (pcm_control_ & (kPcmDma | kPcmEnable | kPcmPlayback)) == (kPcmDma | kPcmEnable);
}

double PasCard::sample_clock_hz() const {
    // A reload of 0 counts as 65536, which is about 18.2 Hz; a reload of 54 gives about 22096 Hz.
    uint32_t d = counter_[0].reload ? counter_[0].reload : 0x10000;
    return double(kTimerHz) / d;
}

uint8_t PasCard::read_register(uint16_t reg) {
    catch_up();
    switch (reg) {
        case kStatus:
            return status_;
        case kEnables:
            return uint8_t((version_ << 5) | (enables_ & 0x1F));
        case kSampleSize:
            return sample_size_;
        case kProbeEF:
            return config_.feature_ef8b;
        case kProbeFF:
            return config_.feature_ff8b;
        default:
            // The gate, PCM control and timer registers cannot be read back:
            // that is what the driver's shadow table is for.
            return 0xFF;
    }
}

void PasCard::write_register(uint16_t reg, uint8_t value) {
    // Samples due up to now are moved under the old settings, before the write alters the divisor,
    // format or gates.
    catch_up();
    bool was_running = clock_running_;
    uint16_t old_divisor = counter_[0].reload;
    uint8_t old_pcm = pcm_control_;
    switch (reg) {
        case kStatus:
            // Writing a 1 clears that bit and a 0 leaves it, so 0x08 acknowledges a finished
            // division without losing other bits.
            status_ &= uint8_t(~value);
            break;
        case kGates:
            gates_ = value;
            break;
        case kEnables:
            enables_ = value & 0x1F;
            if (config_.version_writable) version_ = value >> 5;
            break;
        case kPcmControl:
            pcm_control_ = value;
            break;
        case kCounter0:
            write_counter(0, value);
            break;
        case kCounter1:
            write_counter(1, value);
            break;
        case kCounter2:
            write_counter(2, value);
            break;
        case kTimerControl:
            write_timer_control(value);
            break;
        case kSampleSize:
            sample_size_ = value;
            break;
        default:
            break;
    }
    // Worked out again after each write: a control word for counter 0 unloads it, so the clock
    // stops until a complete reload arrives.
    clock_running_ = (gates_ & kGateCounter0) && counter_[0].loaded;
    bool pcm_started = (pcm_control_ & kPcmEnable) && !(old_pcm & kPcmEnable);
    // Rewriting the same divisor to a running clock keeps its phase. A new divisor restarts the
    // tick count, because tick times are multiples of the current period from start_time_, and
    // samples read ahead at the old rate are dropped.
    if (clock_running_ && (!was_running || counter_[0].reload != old_divisor)) {
        // The sample clock (re)starts now.
        start_time_ = machine_.now();
        ticks_done_ = 0;
        frames_.clear();
        frame_pos_ = 0;
    }
    // Buffered values are laid out for one channel count, so they cannot outlive a mono change; a
    // new start begins on the left.
    if (pcm_started || (pcm_control_ & kPcmMono) != (old_pcm & kPcmMono)) {
        right_next_ = false;
        frames_.clear();
        frame_pos_ = 0;
    }
    update_line();
    reschedule();
}

// For example, 0x74 selects counter 1, access 3 and mode 2.
void PasCard::write_timer_control(uint8_t value) {
    int n = value >> 6;
    if (n == 3) return;  // read-back exists only on the 8254
    Counter& c = counter_[n];
    uint8_t access = (value >> 4) & 3;
    if (access == 0) return;  // counter latch: nothing latched is ever read here
    c.access = access;
    c.mode = (value >> 1) & 7;
    c.high_next = false;
    c.loaded = false;
}

// With access 3 the first byte only waits in low_latch, so a running counter does not see half a
// value: 0x36 then 0x00 gives 54. Completing a load also refills remaining, so rewriting counter 1
// starts its division over.
void PasCard::write_counter(int n, uint8_t value) {
    Counter& c = counter_[n];
    bool complete = false;
    switch (c.access) {
        case 1:
            c.reload = value;
            complete = true;
            break;
        case 2:
            c.reload = uint16_t(value << 8);
            complete = true;
            break;
        default:
            if (!c.high_next) {
                c.low_latch = value;
                c.high_next = true;
            } else {
                c.reload = uint16_t(c.low_latch | (value << 8));
                c.high_next = false;
                complete = true;
            }
    }
    if (complete) {
        c.loaded = true;
        c.remaining = c.reload ? c.reload : 0x10000;
    }
}

Ticks PasCard::tick_time(uint64_t tick) const {
    uint32_t d = counter_[0].reload ? counter_[0].reload : 0x10000;
    // Rounded up, so that at the returned time the tick has happened.
    __int128 ns = (static_cast<__int128>(tick) * d * kSecond + kTimerHz - 1) / kTimerHz;
    return start_time_ + static_cast<Ticks>(ns);
}

uint32_t PasCard::cycles_per_sample() const {
    // A word channel moves a 16-bit sample in one cycle and a byte channel in two, so 1000 cycles
    // there are 500 samples.
    bool word_channel = dma_.words();
    bool eight_bit = config_.board_version != 0 && ((sample_size_ >> 2) & 3) == 0;
    if (eight_bit || word_channel) return 1;
    return 2;
}

void PasCard::catch_up() {
    if (!clock_running_) return;
    Ticks now = machine_.now();
    if (now < start_time_) return;
    uint32_t d = counter_[0].reload ? counter_[0].reload : 0x10000;
    // Rounded down to whole ticks, where tick_time rounds up, so an event finds its tick due. The
    // 128-bit product is needed once the elapsed time passes about 7.7e12, where 64 signed bits
    // overflow.
    __int128 due =
        static_cast<__int128>(now - start_time_) * kTimerHz / (static_cast<__int128>(d) * kSecond);
    uint64_t due_ticks = static_cast<uint64_t>(due);
    if (due_ticks > ticks_done_) {
        uint64_t n = due_ticks - ticks_done_;
        // Advanced even when run_ticks moves nothing, so ticks that pass while PCM is off do not
        // arrive in a burst once it starts.
        ticks_done_ = due_ticks;
        run_ticks(n);
    }
}

void PasCard::reschedule() {
    machine_.scheduler().cancel(event_);
    event_ = 0;
    // Only the end of a division needs an event. With counter 1 gated off or unloaded none is
    // planned, and due samples wait for the next register access.
    if (!recording() || !(gates_ & kGateCounter1) || !counter_[1].loaded) return;
    uint32_t cycles = cycles_per_sample();
    // Rounded up, so a partly needed sample counts whole: 1001 cycles left at 2 per sample take
    // 501 ticks.
    uint64_t ticks_to_end = (counter_[1].remaining + cycles - 1) / cycles;
    if (ticks_to_end == 0) ticks_to_end = 1;
    event_ = machine_.scheduler().at(tick_time(ticks_done_ + ticks_to_end), [this] {
        trace_event_runs();
        event_ = 0;
        catch_up();
        reschedule();
    });
}

namespace {

// Sample values as the converter gives them: input x gain, clamped to 16
// bits, rounded to nearest with ties to even (as nearbyint in the default
// rounding mode), NaN as silence. The gains alternate: entry k takes
// gain[k & 1]. Two at a time in a vector register; the rounding adds and
// removes 1.5 * 2^52, exact for every value left after the clamp.
// Processors with AVX2 get a copy that takes four at a time (a multiply,
// compares, selects and adds: nothing there to fuse, the same values).
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
#define CONVERT_TARGETS __attribute__((target_clones("avx2", "default")))
#else
#define CONVERT_TARGETS
#endif
CONVERT_TARGETS void convert(const float* in, int16_t* out, size_t n, const double gain[2]) {
    using Pair = double __attribute__((vector_size(16)));
    using Quad = double __attribute__((vector_size(32)));
    using Floats = float __attribute__((vector_size(16)));
    using Ints = int32_t __attribute__((vector_size(16)));
    using Shorts = int16_t __attribute__((vector_size(8)));
    // Doubles between 2^52 and 2^53 are one apart, so the addition rounds to a whole number and
    // the subtraction brings it back: 2.5 becomes 2, 3.5 becomes 4. Compiler options that allow
    // floating-point reassociation would cancel both steps.
    constexpr double kRound = 6755399441055744.0;
    const Quad g4 = {gain[0], gain[1], gain[0], gain[1]};
    const Quad hi4 = {32767.0, 32767.0, 32767.0, 32767.0};
    const Quad lo4 = {-32768.0, -32768.0, -32768.0, -32768.0};
    const Quad zero4 = {0.0, 0.0, 0.0, 0.0}, round4 = {kRound, kRound, kRound, kRound};
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        Floats f;
        std::memcpy(&f, in + k, sizeof f);
        Quad v = __builtin_convertvector(f, Quad) * g4;
        // This must come before the clamps: NaN < hi4 is false, so a NaN would otherwise come out
        // as 32767.
        v = v == v ? v : zero4;
        v = v < hi4 ? v : hi4;
        v = v > lo4 ? v : lo4;
        v = (v + round4) - round4;
        const Shorts i = __builtin_convertvector(__builtin_convertvector(v, Ints), Shorts);
        std::memcpy(out + k, &i, sizeof i);
    }
    const Pair g = {gain[0], gain[1]}, hi = {32767.0, 32767.0}, lo = {-32768.0, -32768.0};
    const Pair zero = {0.0, 0.0}, round = {kRound, kRound};
    for (; k + 2 <= n; k += 2) {
        Pair v = Pair{double(in[k]), double(in[k + 1])} * g;
        v = v == v ? v : zero;
        v = v < hi ? v : hi;
        v = v > lo ? v : lo;
        v = (v + round) - round;
        out[k] = int16_t(int32_t(v[0]));
        out[k + 1] = int16_t(int32_t(v[1]));
    }
    // The loops above step by four and two, so k is even here and gain[0] is the matching gain.
    if (k < n) {
        double v = double(in[k]) * gain[0];
        v = v == v ? v : 0.0;
        v = v < 32767.0 ? v : 32767.0;
        v = v > -32768.0 ? v : -32768.0;
        out[k] = int16_t(int32_t((v + kRound) - kRound));
    }
}

}  // namespace

void PasCard::take_samples(int16_t* out, size_t n) {
    const bool mono = pcm_control_ & kPcmMono;
    const int channels = mono ? 1 : 2;
    // The mixer's gains hold for the whole batch.
    const double left = mixer_.input_gain(0) * 32767.0;
    // Full scale is 32767: an input of 0.5 at unity gain makes 16383.5, which convert rounds to
    // 16384.
    const double right = mixer_.input_gain(mono ? 0 : 1) * 32767.0;
    size_t done = 0;
    while (done < n) {
        if (frame_pos_ >= frames_.size()) {
            frames_.assign(kChunkFrames * channels, 0.0f);
            // One tick yields one channel's value, so a stereo pair takes two: divisor 27 gives
            // about 44192 ticks but 22096 frames a second, and the input is read at the frame
            // rate.
            double rate = sample_clock_hz() / channels;
            if (input_) input_->read(frames_.data(), kChunkFrames, channels, rate);
            frame_pos_ = 0;
        }
        const size_t run = std::min(n - done, frames_.size() - frame_pos_);
        if (mono) {
            const double gain[2] = {left, left};
            convert(frames_.data() + frame_pos_, out + done, run, gain);
        } else {
            // Left and right in turn, starting with whichever is due.
            const double gain[2] = {right_next_ ? right : left, right_next_ ? left : right};
            convert(frames_.data() + frame_pos_, out + done, run, gain);
            // An odd run stops inside a pair: after left, right, left the next run has to start
            // with the right gain.
            if (run & 1) right_next_ = !right_next_;
        }
        frame_pos_ += run;
        done += run;
    }
}

void PasCard::run_ticks(uint64_t ticks) {
    if (!recording()) return;
    bool counting = (gates_ & kGateCounter1) && counter_[1].loaded;
    uint32_t cycles = cycles_per_sample();
    int size_code = config_.board_version != 0 ? (sample_size_ >> 2) & 3 : 1;
    uint8_t bytes[2 * kChunkFrames];
    while (ticks > 0) {
        uint64_t chunk = std::min<uint64_t>(ticks, kChunkFrames);
        if (counting) {
            uint64_t to_end = (counter_[1].remaining + cycles - 1) / cycles;
            // A chunk does not run past the sample that ends a division, so the reload and status
            // bit fall on that sample; a long catch-up can end several divisions in turn.
            chunk = std::min<uint64_t>(chunk, std::max<uint64_t>(to_end, 1));
        }
        int16_t samples[kChunkFrames];
        take_samples(samples, size_t(chunk));
        const uint8_t* data = bytes;
        size_t len = 0;
        // The top byte is shifted up by 128: -32768 gives 0, 0 gives 128 and 32767 gives 255.
        if (size_code == 0) {
            // 8-bit samples are unsigned.
            for (uint64_t i = 0; i < chunk; ++i) bytes[i] = uint8_t((samples[i] >> 8) + 128);
            len = size_t(chunk);
        } else if (size_code != 3 && std::endian::native == std::endian::little) {
            // 16-bit samples go out little-endian, as they already are.
            data = reinterpret_cast<const uint8_t*>(samples);
            len = size_t(2 * chunk);
        } else {
            // 12-bit samples keep their 12 significant bits.
            const uint16_t mask = size_code == 3 ? 0xFFF0 : 0xFFFF;
            for (uint64_t i = 0; i < chunk; ++i) {
                const uint16_t u = uint16_t(uint16_t(samples[i]) & mask);
                bytes[2 * i] = uint8_t(u);
                bytes[2 * i + 1] = uint8_t(u >> 8);
            }
            len = size_t(2 * chunk);
        }
        // A word channel takes the bytes in pairs.
        const size_t units = dma_.words() ? len / 2 : len;
        dma_.write_to_memory(data, units);
        samples_moved_ += chunk;
        ticks -= chunk;
        if (counting) {
            uint64_t spent = chunk * cycles;
            if (spent >= counter_[1].remaining) {
                counter_[1].remaining = counter_[1].reload ? counter_[1].reload : 0x10000;
                // Set whether or not the interrupt is enabled, so a program can poll for it
                // instead.
                status_ |= kStatusBuffer;
                ++divisions_ended_;
                update_line();
            } else {
                counter_[1].remaining -= uint32_t(spent);
            }
        }
    }
}

// The line follows the enabled status bits: 0x08 in both registers raises it, and clearing either
// one lowers it again.
void PasCard::update_line() {
    if (!config_.card_present) return;
    irq_.set((status_ & enables_ & 0x1F) != 0);
}

}  // namespace pc
