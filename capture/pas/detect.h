// Finding the card: the driver's DMA channel and interrupt line, the base
// among four candidates (by its read-only version bits), the board version
// and feature bits, and the register shadow table in use.
#pragma once

#include <cstdint>

// What the program found out about its card (the card itself is the PC's:
// pc::PasCard).
struct DetectedPasCard {
    uint16_t port_xor;      // detected base XOR 0x388
    uint16_t feature_word;  // 0xFFFF: no board detected yet
    uint8_t dma_channel;
    uint8_t irq;
    uint8_t* shadow;  // the RegisterShadow in use
};
extern DetectedPasCard pas_card;

// Offsets into the RegisterShadow.
constexpr uint16_t kShadowGates = 0x0E;         // register 0x0B8A
constexpr uint16_t kShadowInterrupts = 0x0F;    // register 0x0B8B
constexpr uint16_t kShadowPcm = 0x12;           // register 0x0F8A
constexpr uint16_t kShadowDivisor = 0x14;       // timer counter 0, 16 bits
constexpr uint16_t kShadowDivision = 0x16;      // timer counter 1, 16 bits
constexpr uint16_t kShadowTimerControl = 0x1A;  // register 0x138B
constexpr uint16_t kShadowSize = 36;

constexpr uint16_t kFeatureNewBoard = 0x0400;

// Result: the version in the high byte, the board type in bits 0..7, and
// the feature word through `features`; or -1 (no driver, no card at the
// base, writable version bits) or -2 (no supported board type).
int32_t detect_pas_card(uint16_t base, uint16_t* features);
uint8_t* ensure_pas_card();
// The I/O port of card register `reg` (numbered at base 0x388).
inline uint16_t pas_port(uint16_t reg) {
    return uint16_t(reg ^ pas_card.port_xor);
}
