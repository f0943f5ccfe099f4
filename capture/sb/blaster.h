// The Sound Blaster's settings: fixed defaults, overridden by the BLASTER
// environment variable.
#pragma once

#include <cstdint>

// The program's own record of where it looks for its card (the card itself
// is the PC's: pc::SoundBlaster, built from pc::SoundBlasterConfig).
struct BlasterSettings {
    uint16_t base;         // I/O base of the card
    uint16_t dma_channel;  // 8-bit DMA channel; capture accepts 0..3
    uint16_t irq;          // interrupt line on the first 8259 (vector 8 + line)
};
extern BlasterSettings sb_config;

// Reads A (hex base), D (DMA channel) and I (interrupt line) from the first
// "BLASTER..." string of the environment; the values are stored as read.
void read_blaster_variable(char** envp);
