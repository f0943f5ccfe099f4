// The Pro Audio Spectrum card: registers reached at register XOR (base XOR
// 0x388), read-only version bits, feature probes, the 8253 timer (counter 0
// the sample clock at 1193180 / divisor Hz, counter 1 counting DMA cycles
// and ending a division), interrupt status and enables, PCM control, the
// sample-size register of newer boards, and auto-initialize DMA of signed
// samples (16-bit unless a newer board is set otherwise), interleaved left
// then right in stereo. The card's mixer holds the levels of its output and
// input mixers and the filter value; the input levels act as gains on what
// the card records.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/audio_input.h"
#include "platform/isa_bus.h"
#include "platform/machine.h"
#include "platform/scheduler.h"

namespace pc {

struct PasConfig {
    bool card_present = true;
    uint16_t base = 0x388;
    uint8_t dma = 1;
    uint8_t irq = 7;
    uint8_t board_version = 1;      // 0: the original board, else a newer one
    bool version_writable = false;  // not a genuine card: the version bits follow writes
    uint8_t feature_ef8b = 0x0C;    // what the feature probes read
    uint8_t feature_ff8b = 0x00;
    bool driver_present = true;
    uint16_t driver_table_entries = 10;
};

// The card's mixer: levels 0..100 for channels 0..13 of the output (0x00)
// and input (0x40) mixers, and the filter value. It comes up with every
// input at 50, which together (150) are unity gain, the outputs at 75 and
// the filter at 65: what the resident driver's set-up leaves too.
class PasMixer {
  public:
    static constexpr uint16_t kOutput = 0x00;
    static constexpr uint16_t kInput = 0x40;
    static constexpr uint16_t kChannels = 14;

    PasMixer() { reset(); }
    void reset();

    // A channel beyond the 14 reads 0 and takes nothing; a level is at most 100.
    uint8_t level(uint16_t mixer, uint16_t channel) const;
    void set_level(uint16_t mixer, uint16_t channel, uint8_t value);
    uint16_t filter() const { return filter_; }
    void set_filter(uint16_t value) { filter_ = value; }
    // Gain on what the card records for one side (0 left, 1 right): the
    // microphone, external and CD input levels together, 150 standing for
    // unity.
    double input_gain(int side) const;

  private:
    std::array<uint8_t, kChannels>& levels(uint16_t mixer) {
        return mixer == kInput ? input_ : output_;
    }
    const std::array<uint8_t, kChannels>& levels(uint16_t mixer) const {
        return mixer == kInput ? input_ : output_;
    }

    std::array<uint8_t, kChannels> output_{}, input_{};
    uint16_t filter_ = 0;
};

class PasCard : public Device {
  public:
    // The card drives `irq` and moves its samples through `dma`: the line
    // and channel that the board wires its jumpers (config.irq, config.dma)
    // to. `input` is what the card hears; null means silence. With
    // config.card_present false there is no card: it claims no ports and
    // drives no line.
    PasCard(Machine& m, const PasConfig& config, IrqLine irq, DmaChannel dma, AudioInput* input);
    ~PasCard() override;
    const char* name() const override { return "Pro Audio Spectrum"; }
    void reset() override;
    const PasConfig& config() const { return config_; }

    // State for tests and invariant checks.
    uint8_t interrupt_status() const { return status_; }
    uint8_t interrupt_enables() const { return enables_; }
    uint8_t pcm_control() const { return pcm_control_; }
    uint8_t gates() const { return gates_; }
    uint8_t sample_size() const { return sample_size_; }
    uint16_t divisor() const { return counter_[0].reload; }
    uint16_t division_count() const { return counter_[1].reload; }
    bool recording() const;
    double sample_clock_hz() const;
    uint64_t samples_moved() const { return samples_moved_; }
    uint64_t divisions_ended() const { return divisions_ended_; }

    // The mixer, as the resident driver sets it (the driver is native code
    // here, and programs it directly rather than through mixer ports).
    PasMixer& mixer() { return mixer_; }
    const PasMixer& mixer() const { return mixer_; }

  private:
    struct Counter {
        uint16_t reload = 0;
        uint8_t mode = 0;
        uint8_t access = 3;  // 1 low byte, 2 high byte, 3 low then high
        bool high_next = false;
        uint8_t low_latch = 0;
        bool loaded = false;
        uint32_t remaining = 0;  // counter 1: DMA cycles left in this division
    };

    uint16_t port_of(uint16_t reg) const { return uint16_t(reg ^ (config_.base ^ 0x388)); }
    uint8_t read_register(uint16_t reg);
    void write_register(uint16_t reg, uint8_t value);
    void write_timer_control(uint8_t value);
    void write_counter(int n, uint8_t value);

    // Moves the recording on to the present, then plans the next event.
    void catch_up();
    void reschedule();
    void run_ticks(uint64_t ticks);
    Ticks tick_time(uint64_t tick) const;
    uint32_t cycles_per_sample() const;
    // The next `n` samples as the card digitises them, left and right in
    // turn in stereo.
    void take_samples(int16_t* out, size_t n);
    void update_line();

    PasConfig config_;
    IrqLine irq_;
    DmaChannel dma_;
    AudioInput* input_;
    PasMixer mixer_;

    uint8_t status_ = 0, enables_ = 0, version_ = 0, gates_ = 0, pcm_control_ = 0;
    uint8_t sample_size_ = 0;
    Counter counter_[3];

    // The running sample clock: tick k happens at start_time_ + k periods.
    bool clock_running_ = false;
    Ticks start_time_ = 0;
    uint64_t ticks_done_ = 0;
    Scheduler::EventId event_ = 0;
    bool right_next_ = false;
    std::vector<float> frames_;
    size_t frame_pos_ = 0;
    uint64_t samples_moved_ = 0;
    uint64_t divisions_ended_ = 0;
};

}  // namespace pc
