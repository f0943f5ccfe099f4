#include "platform/sound_blaster.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
#include <immintrin.h>
#endif

namespace pc {

namespace {

constexpr uint16_t kResetPort = 0x6;
constexpr uint16_t kReadDataPort = 0xA;
constexpr uint16_t kWritePort = 0xC;
constexpr uint16_t kReadStatusPort = 0xE;

// Bytes converted and handed to the 8237 at a time.
constexpr size_t kChunk = 2048;
// Sound that passed while nothing was recorded is skipped, but never more
// than this much of it (a long pause would otherwise cost a long read).
constexpr Ticks kMaxSkip = kSecond;

// Argument bytes that follow each command the DSP knows.
int argument_count(uint8_t cmd) {
    switch (cmd) {
        case 0x10:  // direct output
        case 0x38:  // MIDI output
        case 0x40:  // time constant
        case 0xE0:  // identification
        case 0xE4:  // write test register
            return 1;
        case 0x14:  // 8-bit single-cycle output
        case 0x16:
        case 0x17:
        case 0x24:  // 8-bit single-cycle input
        case 0x48:  // block size
        case 0x74:
        case 0x75:
        case 0x76:
        case 0x77:
        case 0x80:  // silence
            return 2;
        default:
            return 0;
    }
}

#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
#define SB_AVX2 1
// The same conversion as to_unsigned8's, 32 at a time in eight lanes: the
// same float operations lane by lane, so the same codes. Returns how many
// it converted (a multiple of 32).
__attribute__((target("avx2"), always_inline)) inline __m256i codes_avx2(const float* at) {
    const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
    const __m256 scale = _mm256_set1_ps(128.0f), offset = _mm256_set1_ps(128.5f);
    const __m256 x = _mm256_loadu_ps(at);
    const __m256 v = _mm256_add_ps(
        _mm256_mul_ps(_mm256_and_ps(x, _mm256_cmp_ps(x, x, _CMP_ORD_Q)), scale), offset);
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(v, zero), top));
}
__attribute__((target("avx2"))) size_t to_unsigned8_avx2(const float* in, uint8_t* out, size_t n) {
    // The packs work within each half: the bytes come out in fours, a
    // quarter of each source register a half apart, and one permute puts
    // them in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i ab = _mm256_packs_epi32(codes_avx2(in + i), codes_avx2(in + i + 8));
        const __m256i cd = _mm256_packs_epi32(codes_avx2(in + i + 16), codes_avx2(in + i + 24));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
    }
    return i;
}
#endif

// Full scale +-1.0 to the card's unsigned 8-bit code, 128 for silence:
// rounded to the nearest code (halves up), clipped to 0..255.
void to_unsigned8(const float* in, uint8_t* out, size_t n) {
    size_t i = 0;
#if defined(SB_AVX2)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) i = to_unsigned8_avx2(in, out, n);
#endif
#if defined(__SSE2__)
    // Sixteen at a time in vector registers, with the same float operations
    // and selects as the one-at-a-time loop after it; the codes (0..255)
    // pass the packing to bytes unchanged.
    // maxps(v, 0) is (0 < v ? v : 0) and minps(v, 255) is (v < 255 ? v :
    // 255), their second operand on a tie, and v is no NaN by then: one
    // instruction each where the selects took four.
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f);
    const __m128 scale = _mm_set1_ps(128.0f), offset = _mm_set1_ps(128.5f);
    auto codes = [&](const float* at) {
        const __m128 x = _mm_loadu_ps(at);
        const __m128 v = _mm_add_ps(_mm_mul_ps(_mm_and_ps(x, _mm_cmpord_ps(x, x)), scale), offset);
        return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, zero), top));
    };
    for (; i + 16 <= n; i += 16) {
        const __m128i low = _mm_packs_epi32(codes(in + i), codes(in + i + 4));
        const __m128i high = _mm_packs_epi32(codes(in + i + 8), codes(in + i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
    }
#endif
    for (; i < n; ++i) {
        const float x = in[i];
        float v = (x == x ? x : 0.0f) * 128.0f + 128.5f;  // NaN as silence
        v = std::min(255.0f, std::max(0.0f, v));
        out[i] = uint8_t(int(v));
    }
}

}  // namespace

SoundBlaster::SoundBlaster(Machine& m, const SoundBlasterConfig& config, IrqLine irq,
                           DmaChannel dma, AudioInput* input)
    : Device(m),
      config_(config),
      irq_(irq.driven_by(*this)),
      dma_(dma.requested_by(*this)),
      input_(input) {
    const uint16_t b = config_.base;
    claim_port(uint16_t(b + kResetPort),
               PortHandler{nullptr, [this](uint16_t, uint8_t v) { write_reset(v); }});
    claim_port(uint16_t(b + kReadDataPort),
               PortHandler{[this](uint16_t) { return read_data(); }, nullptr});
    claim_port(uint16_t(b + kWritePort),
               PortHandler{[this](uint16_t) { return write_status(); },
                           [this](uint16_t, uint8_t v) { write_byte(v); }});
    claim_port(uint16_t(b + kReadStatusPort),
               PortHandler{[this](uint16_t) { return read_status(); }, nullptr});
    samples_.resize(kChunk);
    bytes_.resize(kChunk);
    reset();
}

SoundBlaster::~SoundBlaster() {
    cancel_events();
}

void SoundBlaster::reset() {
    cancel_events();
    phase_ = Phase::Normal;
    reset_since_ = ready_at_ = busy_until_ = 0;
    queue_.clear();
    queue_head_ = 0;
    last_read_ = 0xAA;
    pending_cmd_ = 0;
    args_needed_ = args_have_ = 0;
    time_constant_ = 0;
    speaker_ = false;
    transfer_ = Transfer{};
    transfers_completed_ = 0;
    input_time_ = machine_.now();
    set_line(false);
}

void SoundBlaster::set_line(bool high) {
    line_high_ = high;
    irq_.set(high);
}

// --- ports -------------------------------------------------------------------

void SoundBlaster::settle() {
    if (phase_ == Phase::ResetSettling && machine_.now() >= ready_at_) {
        phase_ = Phase::Normal;
        push_output(0xAA);
    }
}

void SoundBlaster::push_output(uint8_t b) {
    if (queue_head_ == queue_.size()) {
        queue_.clear();
        queue_head_ = 0;
    }
    queue_.push_back(b);
}

uint8_t SoundBlaster::read_data() {
    settle();
    catch_up();
    if (queue_head_ < queue_.size()) last_read_ = queue_[queue_head_++];
    return last_read_;
}

uint8_t SoundBlaster::read_status() {
    settle();
    catch_up();
    // Reading read status is the acknowledge of the 8-bit DMA interrupt.
    if (line_high_) set_line(false);
    return uint8_t((queue_head_ < queue_.size() ? 0x80 : 0x00) | 0x7F);
}

uint8_t SoundBlaster::write_status() {
    settle();
    catch_up();
    bool busy = phase_ != Phase::Normal || machine_.now() < busy_until_;
    return busy ? 0xFF : 0x7F;
}

void SoundBlaster::write_reset(uint8_t value) {
    settle();
    catch_up();
    const Ticks now = machine_.now();
    if (value & 1) {
        if (phase_ == Phase::ResetHeld) return;
        // Held in reset: the transfer ends without an interrupt, the output
        // queue is emptied and a pending interrupt is dropped.
        end_transfer();
        queue_.clear();
        queue_head_ = 0;
        args_needed_ = args_have_ = 0;
        set_line(false);
        phase_ = Phase::ResetHeld;
        reset_since_ = now;
        return;
    }
    if (phase_ != Phase::ResetHeld) return;  // a lone 0 does nothing
    if (now - reset_since_ < config_.min_reset_pulse) {
        // Too short a pulse is not seen as a reset: no answer comes.
        phase_ = Phase::Normal;
        return;
    }
    phase_ = Phase::ResetSettling;
    ready_at_ = now + config_.reset_answer_delay;
}

void SoundBlaster::write_byte(uint8_t value) {
    settle();
    catch_up();
    const Ticks now = machine_.now();
    // A byte written while the DSP is busy never reaches it.
    if (phase_ != Phase::Normal || now < busy_until_) return;
    busy_until_ = now + config_.write_busy;
    if (args_needed_ > 0) {
        args_[args_have_++] = value;
        if (args_have_ == args_needed_) {
            args_needed_ = 0;
            command(pending_cmd_, args_);
        }
        return;
    }
    int n = argument_count(value);
    if (n == 0) {
        command(value, nullptr);
        return;
    }
    pending_cmd_ = value;
    args_needed_ = n;
    args_have_ = 0;
}

void SoundBlaster::command(uint8_t cmd, const uint8_t* args) {
    switch (cmd) {
        case 0x40:
            time_constant_ = args[0];
            break;
        case 0xD1:
            speaker_ = true;
            break;
        case 0xD3:
            speaker_ = false;
            break;
        case 0xD8:
            push_output(speaker_ ? 0xFF : 0x00);
            break;
        case 0x24:
        case 0x14:
            start_transfer(cmd == 0x24, uint32_t(args[0]) + 256u * args[1] + 1);
            break;
        case 0xD0:
            if (transfer_.active && !transfer_.paused) {
                transfer_.paused = true;
                cancel_events();
            }
            break;
        case 0xD4:
            if (transfer_.active && transfer_.paused) {
                transfer_.paused = false;
                // The period under way when it paused starts again, and the
                // input waits with it: the pause is no gap to skip later.
                const Ticks start = machine_.now() - Ticks(transfer_.done) * transfer_.period;
                if (transfer_.input) input_time_ += start - transfer_.start;
                transfer_.start = start;
                schedule();
            }
            break;
        case 0xE0:
            push_output(uint8_t(~args[0]));
            break;
        case 0xE1:
            push_output(0x02);
            push_output(0x01);
            break;
        default:
            break;
    }
}

// --- transfers ---------------------------------------------------------------

void SoundBlaster::start_transfer(bool input, uint32_t length) {
    end_transfer();
    Transfer& t = transfer_;
    t.active = true;
    t.input = input;
    t.paused = false;
    t.length = length;
    t.done = 0;
    t.start = machine_.now();
    t.period = Ticks(256 - time_constant_) * kMicrosecond;
    t.rate = sample_rate();
    if (input) skip_input_until(t.start, t.rate);
    schedule();
}

void SoundBlaster::skip_input_until(Ticks t, double rate) {
    const Ticks period = transfer_.period;
    Ticks gap = t - input_time_;
    if (gap <= 0) return;
    uint64_t frames;
    if (gap > kMaxSkip) {
        frames = uint64_t(kMaxSkip / period);
        input_time_ = t;
    } else {
        frames = uint64_t(gap / period);
        input_time_ += Ticks(frames) * period;
    }
    if (!input_) return;
    while (frames > 0) {
        size_t n = size_t(std::min<uint64_t>(frames, kChunk));
        input_->skip(n, 1, rate);
        frames -= n;
    }
}

void SoundBlaster::end_transfer() {
    cancel_events();
    transfer_.active = false;
    transfer_.paused = false;
}

void SoundBlaster::cancel_events() {
    Scheduler& s = machine_.scheduler();
    s.cancel(transfer_.end_event);
    s.cancel(transfer_.step_event);
    transfer_.end_event = transfer_.step_event = 0;
}

void SoundBlaster::schedule() {
    cancel_events();
    Transfer& t = transfer_;
    if (!t.active || t.paused) return;
    const Ticks end = t.start + Ticks(t.length) * t.period;
    t.end_event = machine_.scheduler().at(end, [this] {
        trace_event_runs();
        transfer_.end_event = 0;
        finish();
    });
    if (config_.catch_up_interval > 0) {
        Ticks next = machine_.now() + config_.catch_up_interval;
        if (next < end) {
            t.step_event = machine_.scheduler().at(next, [this] {
                trace_event_runs();
                transfer_.step_event = 0;
                catch_up();
                schedule();
            });
        }
    }
}

void SoundBlaster::finish() {
    catch_up();
    // The DSP stops at its own count, whatever the 8237 was told.
    cancel_events();
    transfer_.active = false;
    ++transfers_completed_;
    set_line(true);
}

void SoundBlaster::catch_up() {
    Transfer& t = transfer_;
    if (!t.active || t.paused) return;
    Ticks elapsed = machine_.now() - t.start;
    if (elapsed < t.period) return;
    uint32_t due = uint32_t(std::min<Ticks>(t.length, elapsed / t.period));
    if (due <= t.done) return;
    move_bytes(due - t.done);
    // The input moves on by what was recorded. The transfer's start lies
    // between two of the input's samples (the gap before it was skipped in
    // whole samples), and that offset is kept: set to the card's own times,
    // the input would lose the fraction at every transfer, about half a
    // sample, and fall behind the card's clock.
    if (t.input) input_time_ += Ticks(due - t.done) * t.period;
    t.done = due;
}

void SoundBlaster::move_bytes(uint32_t count) {
    Transfer& t = transfer_;
    while (count > 0) {
        size_t n = std::min<size_t>(count, kChunk);
        if (t.input) {
            if (input_) {
                input_->read(samples_.data(), n, 1, t.rate);
                to_unsigned8(samples_.data(), bytes_.data(), n);
            } else {
                std::fill_n(bytes_.begin(), n, uint8_t(128));
            }
            // Bytes the 8237 refuses are lost; the DSP counts them anyway.
            dma_.write_to_memory(bytes_.data(), n);
        } else {
            // Playback: the bytes are fetched and go nowhere.
            dma_.read_from_memory(bytes_.data(), n);
        }
        count -= uint32_t(n);
    }
}

}  // namespace pc
