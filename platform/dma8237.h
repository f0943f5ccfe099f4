// The two 8237 DMA controllers: channels 0-3 move bytes, channels 5-7
// move 16-bit words; channel 4 is the cascade. Page registers at 0x80-0x8F.
//
// Ports: the 8-bit controller at 0x00-0x0F, the 16-bit one at 0xC0 + 2 x
// register. Each controller has its own byte-pointer flip-flop. The
// 16-bit controller's channel 4 carries the 8-bit controller's requests:
// while it is masked channels 0-3 move nothing, as on an AT.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/machine.h"

namespace pc {

class Dma8237 : public Device {
  public:
    // Transfer type, mode bits 2-3.
    enum Transfer : uint8_t { kVerify = 0, kWrite = 1, kRead = 2, kIllegal = 3 };

    explicit Dma8237(Machine& m);
    const char* name() const override { return "8237 pair"; }
    // Power-on state as the BIOS leaves it: every channel masked except the
    // cascade channel 4, which is in cascade mode.
    void reset() override;

    // A device's request on `channel`, served as single transfers. Serves up
    // to `units` units (bytes on 0-3, words on 5-7, little-endian in `data`)
    // and returns how many it served: none when the channel is masked (also
    // by itself after a terminal count without auto-initialize), in cascade
    // mode or its controller disabled. Only a channel programmed for writing
    // to memory stores them; in verify or read mode address and count move
    // and terminal count comes all the same, but memory is left alone.
    // Address wrap inside the page, terminal count, auto-initialize and
    // self-masking happen as on the chip. Each run between wraps and
    // terminal counts is on the trace, as `requester`'s (the device on the
    // channel, by its Device::trace_id(); 0: not said).
    size_t write_to_memory(int channel, const uint8_t* data, size_t units, uint16_t requester = 0);
    // The same for playback: only read mode fetches from memory; served in
    // another mode the device gets an open bus (0xFF).
    size_t read_from_memory(int channel, uint8_t* data, size_t units, uint16_t requester = 0);

    // Units the channel serves before its next terminal count (1..65536),
    // or 0 when it would serve none.
    uint32_t units_to_terminal_count(int channel) const;

    // State for devices, tests and invariant checks.
    bool masked(int channel) const;
    uint8_t mode(int channel) const;
    Transfer transfer_type(int channel) const { return Transfer((mode(channel) >> 2) & 3); }
    bool auto_initialize(int channel) const { return mode(channel) & 0x10; }
    uint32_t current_address(int channel) const;  // in units, within the page
    uint32_t current_count(int channel) const;    // remaining units minus 1 (0xFFFF after TC)
    uint32_t base_address(int channel) const;
    uint32_t base_count(int channel) const;
    uint8_t page(int channel) const;
    // Physical address of the next unit the channel would move.
    uint32_t physical_address(int channel) const;
    // Counts terminal counts reached since power-on (tests).
    uint64_t terminal_counts(int channel) const;
    // The status register of controller 0 (channels 0-3) or 1 (4-7) as a
    // read of port 0x08 / 0xD0 would return it, without clearing anything.
    uint8_t peek_status(int controller) const;
    bool flip_flop(int controller) const { return ctl_[controller].flip_flop; }

    // Page register port of a channel (0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B,
    // 0x89, 0x8A).
    static uint16_t page_port(int channel);

  private:
    struct Channel {
        uint16_t base_address = 0, base_count = 0;
        uint16_t address = 0, count = 0;
        uint8_t mode = 0;
        bool masked = true;
        uint64_t terminal_counts = 0;
    };
    struct Controller {
        Channel ch[4];
        bool flip_flop = false;
        uint8_t command = 0;
        uint8_t status_tc = 0;  // bits 0-3
        uint8_t requests = 0;   // software requests, bits 0-3
        uint8_t temporary = 0;
    };

    Channel& chan(int channel) { return ctl_[channel >> 2].ch[channel & 3]; }
    const Channel& chan(int channel) const { return ctl_[channel >> 2].ch[channel & 3]; }
    // Whether a request on the channel is served at all.
    bool serves(int channel) const;
    bool active_cascade() const;
    // Moves `units` units at most, in runs that end at the page wrap or the
    // terminal count: `copy(physical, units_done, run, decrement, words)`.
    template <class Copy>
    size_t transfer(int channel, Transfer direction, size_t units, uint16_t requester, Copy copy);
    void terminal_count(int channel, uint16_t requester);

    uint8_t read_register(int controller, int reg);
    void write_register(int controller, int reg, uint8_t value);
    void master_clear(int controller);

    Controller ctl_[2];
    uint8_t pages_[16] = {};
};

}  // namespace pc
