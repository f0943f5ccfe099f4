// The Sound Blaster DSP: reset, status ports, time constant, speaker, 8-bit
// single-cycle input through its 8237 channel, its interrupt line.
#pragma once

#include <cstdint>

#include "platform/audio_input.h"
#include "platform/machine.h"

namespace pc {

struct SoundBlasterConfig {
    uint16_t base = 0x220;
    uint8_t irq = 5;
    uint8_t dma = 1;
};

class SoundBlaster : public Device {
public:
    // `input` is what the card hears; null means silence.
    SoundBlaster(Machine& m, const SoundBlasterConfig& config, AudioInput* input);
    const char* name() const override { return "Sound Blaster"; }
    void reset() override;
    const SoundBlasterConfig& config() const;
};

}  // namespace pc
