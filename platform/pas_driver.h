// The Pro Audio Spectrum's resident sound driver, as loaded before the
// program starts: it answers INT 2Fh AH=BCh (chained in front of whatever
// handled the interrupt before), keeps a register shadow table and a far
// function table in its own memory, and sets the card's mixer (input and
// output levels for channels 0..13 of the output (0x00) and input (0x40)
// mixers, and the filter value) through its function table. Loaded, it
// sets the mixer to the levels its set-up program chose.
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

    // The driver for `card` (which holds the mixer, also when
    // config.card_present is false and no card answers on the bus).
    PasDriver(Machine& m, const PasConfig& config, PasCard& card);
    const char* name() const override { return "Pro Audio Spectrum driver"; }
    void reset() override;

    // The card's mixer, as the driver's functions set and read it.
    uint8_t level(uint16_t mixer, uint16_t channel) const;
    void set_level(uint16_t mixer, uint16_t channel, uint8_t value);
    uint16_t filter() const;
    // The gain the card's input levels make on one side (PasMixer::input_gain).
    double input_gain(int side) const;

    FarPtr shadow_table() const { return shadow_; }
    FarPtr function_table() const { return table_; }
    uint16_t calls(int slot) const { return calls_[slot]; }

  private:
    void multiplex(Regs& r);

    PasConfig config_;
    PasMixer& mixer_;
    FarPtr old_multiplex_;
    FarPtr shadow_;
    FarPtr table_;
    std::array<uint16_t, kSlots> calls_{};
};

}  // namespace pc
