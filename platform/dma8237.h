// The two 8237 DMA controllers: channels 0-3 move bytes, channels 5-7
// move 16-bit words; channel 4 is the cascade. Page registers at 0x80-0x8F.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/machine.h"

namespace pc {

class Dma8237 : public Device {
public:
    explicit Dma8237(Machine& m);
    const char* name() const override { return "8237 pair"; }
    void reset() override;

    // A device's request on `channel`, served as single transfers. Moves up
    // to `units` units (bytes on 0-3, words on 5-7, little-endian in `data`)
    // into memory and returns how many it moved: none when the channel is
    // masked, not programmed for writing to memory, or has reached terminal
    // count without auto-initialize. Address wrap inside the page, terminal
    // count, auto-initialize and self-masking happen as on the chip.
    size_t write_to_memory(int channel, const uint8_t* data, size_t units);
    // The same for playback (mode "read from memory").
    size_t read_from_memory(int channel, uint8_t* data, size_t units);

    // State for devices, tests and invariant checks.
    bool masked(int channel) const;
    uint8_t mode(int channel) const;
    uint32_t current_address(int channel) const;  // in units, within the page
    uint32_t current_count(int channel) const;    // remaining units minus 1 (0xFFFF after TC)
    uint8_t page(int channel) const;
    // Physical address of the next unit the channel would move.
    uint32_t physical_address(int channel) const;
    // Counts terminal counts reached since power-on (tests).
    uint64_t terminal_counts(int channel) const;
};

}  // namespace pc
