// The Sound Blaster DSP: reset, status ports, time constant, speaker, 8-bit
// single-cycle input through its 8237 channel, its interrupt line.
//
// Ports at the base: +6 reset, +0xA read data, +0xC write (commands and data;
// a read gives the write status, bit 7 busy), +0xE read status (bit 7: a byte
// waits at read data; a read also lowers the 8-bit DMA interrupt line).
//
// Commands: 0x40 time constant, 0xD1/0xD3 speaker on/off, 0x24 8-bit
// single-cycle input, 0x14 8-bit single-cycle output (the bytes are fetched
// and played nowhere), 0xD0/0xD4 pause/continue DMA, 0xE1 version (2.01).
// Other commands are ignored.
//
// A transfer moves one byte per sample period, (256 - tc) us. The bytes are
// handed to the 8237 in batches: at every access to the DSP's ports, at
// `catch_up_interval` steps when that is set, and at the end of the count, so
// the whole transfer has landed when the interrupt line goes up.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/audio_input.h"
#include "platform/isa_bus.h"
#include "platform/machine.h"
#include "platform/scheduler.h"

namespace pc {

struct SoundBlasterConfig {
    uint16_t base = 0x220;
    uint8_t irq = 5;
    uint8_t dma = 1;
    // Time from the end of a reset pulse until 0xAA waits at read data.
    Ticks reset_answer_delay = 20 * kMicrosecond;
    // Shortest reset pulse (1 held before the 0) that the DSP recognises.
    Ticks min_reset_pulse = 3 * kMicrosecond;
    // How long write status shows busy after each byte written.
    Ticks write_busy = 3 * kMicrosecond;
    // While a transfer runs, bytes also reach memory at this interval, so
    // that a program watching the 8237 count sees progress (0: only at DSP
    // port accesses and at the end).
    Ticks catch_up_interval = 0;
};

class SoundBlaster : public Device {
  public:
    // The card drives `irq` and moves its bytes through `dma`: the line and
    // channel that the board wires its jumpers (config.irq, config.dma) to.
    // `input` is what the card hears; null means silence.
    SoundBlaster(Machine& m, const SoundBlasterConfig& config, IrqLine irq, DmaChannel dma,
                 AudioInput* input);
    ~SoundBlaster() override;
    const char* name() const override { return "Sound Blaster"; }
    void reset() override;
    const SoundBlasterConfig& config() const { return config_; }

    // State for tests and invariant checks.
    uint8_t time_constant() const { return time_constant_; }
    // The sample clock the time constant gives, in Hz.
    double sample_rate() const { return 1000000.0 / (256 - time_constant_); }
    bool speaker_on() const { return speaker_; }
    bool transferring() const { return transfer_.active; }
    bool paused() const { return transfer_.active && transfer_.paused; }
    bool recording() const { return transfer_.active && transfer_.input; }
    // Bytes of the running transfer that the DSP has counted so far.
    uint32_t bytes_counted() const { return transfer_.done; }
    // Length of the last transfer started, in bytes.
    uint32_t transfer_length() const { return transfer_.length; }
    uint64_t transfers_completed() const { return transfers_completed_; }
    bool interrupt_line() const { return line_high_; }

  private:
    enum class Phase { Normal, ResetHeld, ResetSettling };
    struct Transfer {
        bool active = false;
        bool input = true;
        bool paused = false;
        uint32_t length = 0;
        uint32_t done = 0;  // bytes counted so far
        Ticks start = 0;    // time of byte 0's period start
        Ticks period = 0;   // one sample period
        double rate = 0;
        Scheduler::EventId end_event = 0;
        Scheduler::EventId step_event = 0;
    };

    void settle();
    uint8_t read_data();
    uint8_t read_status();
    uint8_t write_status();
    void write_reset(uint8_t value);
    void write_byte(uint8_t value);
    void command(uint8_t cmd, const uint8_t* args);
    void push_output(uint8_t b);

    void start_transfer(bool input, uint32_t length);
    void end_transfer();
    // Counts the bytes whose sample periods have passed by now and moves them
    // through the 8237.
    void catch_up();
    void move_bytes(uint32_t count);
    void schedule();
    void cancel_events();
    void finish();
    void skip_input_until(Ticks t, double rate);
    void set_line(bool high);

    SoundBlasterConfig config_;
    IrqLine irq_;
    DmaChannel dma_;
    AudioInput* input_;

    Phase phase_ = Phase::Normal;
    Ticks reset_since_ = 0;
    Ticks ready_at_ = 0;
    Ticks busy_until_ = 0;

    std::vector<uint8_t> queue_;
    size_t queue_head_ = 0;
    uint8_t last_read_ = 0xAA;

    uint8_t pending_cmd_ = 0;
    int args_needed_ = 0;
    int args_have_ = 0;
    uint8_t args_[2] = {};

    uint8_t time_constant_ = 0;
    bool speaker_ = false;
    bool line_high_ = false;
    Transfer transfer_;
    uint64_t transfers_completed_ = 0;
    // Time up to which the input has been heard; sound between transfers
    // passes unrecorded, as at a real jack.
    Ticks input_time_ = 0;
    std::vector<float> samples_;
    std::vector<uint8_t> bytes_;
};

}  // namespace pc
