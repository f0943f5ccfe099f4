// The DAC's colours as a host shows them.
#pragma once

#include <cstdint>

namespace host {

// A 6-bit DAC component at 8 bits (0 -> 0, 63 -> 255).
constexpr uint8_t dac_to_8bit(uint8_t v) {
    return uint8_t(((v & 63) << 2) | ((v & 63) >> 4));
}

}  // namespace host
