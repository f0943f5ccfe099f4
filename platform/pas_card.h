// The Pro Audio Spectrum card (registers at register XOR (base XOR 0x388),
// its 8253 timer, PCM control, auto-initialize DMA of 16-bit samples) and
// its resident driver (INT 2Fh AH=BCh, the register shadow table, the
// function table with the mixer levels and the filter value).
#pragma once

#include <cstdint>

#include "platform/audio_input.h"
#include "platform/machine.h"

namespace pc {

struct PasConfig {
    uint16_t base = 0x388;
    uint8_t dma = 1;
    uint8_t irq = 7;
    uint8_t board_version = 1;      // 0: the original board, else a newer one
    bool version_writable = false;  // a card that is not genuine: the version bits follow writes
    uint8_t feature_ef8b = 0x0C;    // what the feature probes read
    uint8_t feature_ff8b = 0x00;
    bool driver_present = true;
    uint16_t driver_table_entries = 10;
};

class PasCard : public Device {
public:
    PasCard(Machine& m, const PasConfig& config, AudioInput* input);
    const char* name() const override { return "Pro Audio Spectrum"; }
    void reset() override;
    const PasConfig& config() const;
};

}  // namespace pc
