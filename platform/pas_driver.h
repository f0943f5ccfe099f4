// The Pro Audio Spectrum's resident sound driver, as loaded before the
// program starts: it answers INT 2Fh AH=BCh (chained in front of whatever
// handled the interrupt before), keeps a register shadow table and a far
// function table in its own memory, and owns the card's mixer: input and
// output levels for channels 0..13 of the output (0x00) and input (0x40)
// mixers, and the filter value.
#pragma once

#include <array>
#include <cstdint>

#include "platform/machine.h"
#include "platform/pas_card.h"

namespace pc {

class PasDriver : public Device {
  public:
    static constexpr uint16_t kShadowSize = 36;
    static constexpr int kSlots = 10;

    PasDriver(Machine& m, const PasConfig& config);
    const char* name() const override { return "Pro Audio Spectrum driver"; }
    void reset() override;

    // The mixer, as the card and tests see it.
    uint8_t level(uint16_t mixer, uint16_t channel) const;
    void set_level(uint16_t mixer, uint16_t channel, uint8_t value);
    uint16_t filter() const { return filter_; }
    // Gain on what the card records for one side (0 left, 1 right): the
    // microphone, external and CD input levels together, 150 standing for
    // unity.
    double input_gain(int side) const;

    FarPtr shadow_table() const { return shadow_; }
    FarPtr function_table() const { return table_; }
    uint16_t calls(int slot) const { return calls_[slot]; }

  private:
    void multiplex(Regs& r);
    std::array<uint8_t, 14>& mixer(uint16_t mixer_number);
    const std::array<uint8_t, 14>& mixer(uint16_t mixer_number) const;

    PasConfig config_;
    FarPtr old_multiplex_;
    FarPtr shadow_;
    FarPtr table_;
    std::array<uint8_t, 14> output_{}, input_{};
    uint16_t filter_ = 0;
    std::array<uint16_t, kSlots> calls_{};
};

}  // namespace pc
