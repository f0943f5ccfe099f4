/*
 * Emulates a PC's two 8237 DMA controllers and their page registers. Port accesses go through
 * read_register and write_register, or straight to pages_, and set up the channel state in ctl_.
 * Device transfers enter by write_to_memory or read_from_memory, which share transfer(): it asks
 * serves() whether the channel may run, cuts the request into runs and hands the end of a block to
 * terminal_count(). A channel therefore needs its mode, address, count and page programmed and its
 * mask cleared before a device request moves the right bytes.
 */
#include "platform/dma8237.h"

#include <algorithm>
#include <cstring>

namespace pc {

namespace {

// Page register port of each channel, by channel number.
constexpr uint16_t kPagePorts[8] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};

bool valid_channel(int channel) {
    return channel >= 0 && channel < 8;
}
bool word_channel(int channel) {
    return channel >= 4;
}

}  // namespace

uint16_t Dma8237::page_port(int channel) {
    return valid_channel(channel) ? kPagePorts[channel] : 0;
}

Dma8237::Dma8237(Machine& m) : Device(m) {
    claim_ports(0x00, 16,
                {[this](uint16_t p) { return read_register(0, p & 0x0F); },
                 [this](uint16_t p, uint8_t v) { write_register(0, p & 0x0F, v); }});
    // The second controller's registers lie two ports apart, so its mode register 0x0B answers at
    // 0xD6.
    for (int reg = 0; reg < 16; ++reg) {
        claim_port(uint16_t(0xC0 + 2 * reg),
                   {[this, reg](uint16_t) { return read_register(1, reg); },
                    [this, reg](uint16_t, uint8_t v) { write_register(1, reg, v); }});
    }
    // Pages are stored by the low four bits of the port, not by channel: channel 2 uses port 0x81
    // and so pages_[1].
    claim_ports(0x80, 16,
                {[this](uint16_t p) { return pages_[p & 0x0F]; },
                 [this](uint16_t p, uint8_t v) { pages_[p & 0x0F] = v; }});
    reset();
}

void Dma8237::reset() {
    ctl_[0] = Controller{};
    ctl_[1] = Controller{};
    std::memset(pages_, 0, sizeof pages_);
    // The BIOS sets up the cascade: channel 4 in cascade mode, unmasked.
    ctl_[1].ch[0].mode = 0xC0;
    // While channel 4 is masked, active_cascade() is false and serves() refuses channels 0-3 as
    // well.
    ctl_[1].ch[0].masked = false;
}

// --- state -------------------------------------------------------------------

bool Dma8237::masked(int channel) const {
    // A channel number out of range counts as masked, so a caller sees a channel that cannot run.
    return !valid_channel(channel) || chan(channel).masked;
}
uint8_t Dma8237::mode(int channel) const {
    return valid_channel(channel) ? chan(channel).mode : 0;
}
// For channels 4-7 this is the register's word address; physical_address() gives the byte address.
uint32_t Dma8237::current_address(int channel) const {
    return valid_channel(channel) ? chan(channel).address : 0;
}
uint32_t Dma8237::current_count(int channel) const {
    // The register holds one less than the units left, and stands at 0xFFFF after a terminal count
    // without a reload.
    return valid_channel(channel) ? chan(channel).count : 0;
}
uint32_t Dma8237::base_address(int channel) const {
    return valid_channel(channel) ? chan(channel).base_address : 0;
}
uint32_t Dma8237::base_count(int channel) const {
    return valid_channel(channel) ? chan(channel).base_count : 0;
}
uint8_t Dma8237::page(int channel) const {
    return valid_channel(channel) ? pages_[kPagePorts[channel] & 0x0F] : 0;
}
// A running total: unlike the status bits, it survives a status read and a master clear.
uint64_t Dma8237::terminal_counts(int channel) const {
    return valid_channel(channel) ? chan(channel).terminal_counts : 0;
}

// On channels 4-7 the shifted word address supplies bit 16, so bit 0 of the page is dropped. Page
// 0x03 with address 0x8000 gives 0x20000 | 0x10000 = 0x30000.
uint32_t Dma8237::physical_address(int channel) const {
    if (!valid_channel(channel)) return 0;
    uint32_t addr = chan(channel).address;
    if (word_channel(channel)) return (uint32_t(page(channel) & 0xFE) << 16) | (addr << 1);
    return (uint32_t(page(channel)) << 16) | addr;
}

// Requests fill the high half and terminal counts the low half: a request on channel 1 and a
// terminal count on channel 0 give 0x21. Nothing is cleared here, unlike a read of the status
// port.
uint8_t Dma8237::peek_status(int controller) const {
    const Controller& c = ctl_[controller & 1];
    return uint8_t((c.requests << 4) | c.status_tc);
}

bool Dma8237::serves(int channel) const {
    if (!valid_channel(channel) || channel == 4) return false;
    const Controller& c = ctl_[channel >> 2];
    const Channel& ch = chan(channel);
    if (ch.masked || (c.command & 0x04)) return false;  // masked, or controller disabled
    if ((ch.mode & 0xC0) == 0xC0) return false;         // cascade: the channel moves nothing itself
    // Channels 0-3 reach the bus through the cascade on channel 4.
    if (channel < 4 && !active_cascade()) return false;
    return true;
}

bool Dma8237::active_cascade() const {
    const Channel& c4 = ctl_[1].ch[0];
    return !c4.masked && !(ctl_[1].command & 0x04);
}

// A count of 0x0FFF means 4096 units. The result is 1 to 65536 for a channel that serves, so 0 can
// only mean that it does not.
uint32_t Dma8237::units_to_terminal_count(int channel) const {
    if (!serves(channel)) return 0;
    return uint32_t(chan(channel).count) + 1;
}

// --- transfers ---------------------------------------------------------------

void Dma8237::terminal_count(int channel, uint16_t requester) {
    Controller& c = ctl_[channel >> 2];
    Channel& ch = chan(channel);
    c.status_tc |= uint8_t(1u << (channel & 3));
    // Reaching the end of the block also drops a request set by software through register 0x09.
    c.requests &= uint8_t(~(1u << (channel & 3)));
    ++ch.terminal_counts;
    machine_.trace_event(TraceKind::DmaTerminalCount, uint32_t(channel), 0, 0, ch.mode,
                         TraceSource{requester, 0});
    // Bit 4 of the mode is auto-initialise: the block starts over from the base registers.
    // Otherwise the channel masks itself, which is what makes transfer() stop.
    if (ch.mode & 0x10) {
        ch.address = ch.base_address;
        ch.count = ch.base_count;
    } else {
        ch.masked = true;
    }
}

// Returns the units served, which is short of the request only if the channel does not serve or
// masks itself on the way. With count 99 and no address wrap, a request for 250 units runs as 100,
// 100 and 50 under auto-initialise and leaves count 49; without it, 100 units are served.
template <class Copy>
size_t Dma8237::transfer(int channel, Transfer direction, size_t units, uint16_t requester,
                         Copy copy) {
    size_t done = 0;
    if (!serves(channel)) return 0;
    const bool words = word_channel(channel);
    Channel& ch = chan(channel);
    // A channel programmed for another transfer type still answers the
    // request and counts, but memory is neither written nor read.
    const bool moves_data = transfer_type(channel) == direction;
    const bool decrement = ch.mode & 0x20;
    // Only a terminal count changes the channel's state inside one request.
    while (done < units) {
        // A run ends at the page wrap of the low 16 address bits or at the
        // terminal count, whichever comes first.
        uint32_t to_wrap = decrement ? uint32_t(ch.address) + 1 : 0x10000u - ch.address;
        uint32_t to_tc = uint32_t(ch.count) + 1;
        // Each limit is at least 1, so the loop always advances. Counting up from 0xFFF0 or down
        // from 0x000F leaves 16 units before the wrap.
        size_t run = std::min<size_t>({units - done, to_wrap, to_tc});
        // One address serves the whole run because no run crosses the wrap, so its bytes are
        // contiguous in memory.
        const uint32_t phys = physical_address(channel);
        if (machine_.trace().on()) [[likely]] {
            // The lowest byte the run touches, whichever way it goes.
            const uint32_t low = decrement ? phys - uint32_t(run - 1) * (words ? 2 : 1) : phys;
            machine_.trace_event(TraceKind::DmaTransfer, uint32_t(channel), low, uint32_t(run),
                                 ch.mode, TraceSource{requester, 0});
        }
        if (moves_data) copy(phys, done, run, decrement, words);
        uint32_t step = uint32_t(run);
        // Cutting to 16 bits makes the wrap: 0xFFF0 plus 16 gives 0. The page register does not
        // move, so the next run starts again within the same page.
        ch.address = uint16_t(decrement ? ch.address - step : ch.address + step);
        ch.count = uint16_t(ch.count - step);
        done += run;
        // This must follow the two updates above; a reload made before them would have the step
        // applied to the fresh address and count.
        if (run == to_tc) {
            terminal_count(channel, requester);
            if (ch.masked) break;
        }
    }
    return done;
}

// Device to memory. The caller supplies one byte a unit on channels 0-3 and two on channels 4-7,
// and learns from the result how many units were taken.
size_t Dma8237::write_to_memory(int channel, const uint8_t* data, size_t units,
                                uint16_t requester) {
    uint8_t* mem = machine_.memory();
    return transfer(channel, kWrite, units, requester,
                    [&](uint32_t phys, size_t at, size_t run, bool decrement, bool words) {
                        const size_t unit = words ? 2 : 1;
                        const uint8_t* src = data + at * unit;
                        if (!decrement) {
                            // Memory that is not there takes nothing.
                            size_t bytes = run * unit;
                            // The subtraction on the next line needs phys to lie inside memory.
                            if (phys >= layout::kMemorySize) return;
                            bytes = std::min<size_t>(bytes, layout::kMemorySize - phys);
                            std::memcpy(mem + phys, src, bytes);
                            return;
                        }
                        // Units go downwards but the bytes within a word keep their order: two
                        // words from 0x1000 fill 0x1000-0x1001, then 0x0FFE-0x0FFF.
                        for (size_t i = 0; i < run; ++i, src += unit) {
                            uint32_t p = phys - uint32_t(i * unit);
                            for (size_t b = 0; b < unit; ++b)
                                if (p + b < layout::kMemorySize) mem[p + b] = src[b];
                        }
                    });
}

// Memory to device. When a read transfer stops early, the buffer past the returned units is left
// as it was, so the caller must go by the result.
size_t Dma8237::read_from_memory(int channel, uint8_t* data, size_t units, uint16_t requester) {
    const uint8_t* mem = machine_.memory();
    // Served in another transfer type, the device reads an open bus.
    if (valid_channel(channel) && transfer_type(channel) != kRead)
        std::memset(data, 0xFF, units * (word_channel(channel) ? 2 : 1));
    return transfer(channel, kRead, units, requester,
                    [&](uint32_t phys, size_t at, size_t run, bool decrement, bool words) {
                        const size_t unit = words ? 2 : 1;
                        uint8_t* dst = data + at * unit;
                        if (!decrement) {
                            // Memory that is not there reads as an open bus.
                            size_t bytes = run * unit;
                            size_t have = phys >= layout::kMemorySize
                                              ? 0
                                              : std::min<size_t>(bytes, layout::kMemorySize - phys);
                            // A block that straddles the end of memory is split: of 16 bytes
                            // starting 4 before the end, 4 are copied and 12 become 0xFF.
                            if (have) std::memcpy(dst, mem + phys, have);
                            std::memset(dst + have, 0xFF, bytes - have);
                            return;
                        }
                        for (size_t i = 0; i < run; ++i, dst += unit) {
                            uint32_t p = phys - uint32_t(i * unit);
                            for (size_t b = 0; b < unit; ++b)
                                dst[b] = p + b < layout::kMemorySize ? mem[p + b] : 0xFF;
                        }
                    });
}

// --- ports -------------------------------------------------------------------

uint8_t Dma8237::read_register(int controller, int reg) {
    Controller& c = ctl_[controller];
    if (reg < 8) {
        const Channel& ch = c.ch[reg >> 1];
        // Even registers are addresses and odd ones counts, so register 5 is the count of the
        // controller's third channel. Each byte is taken from the live value, so a transfer
        // between the two reads can give halves that do not match.
        uint16_t v = (reg & 1) ? ch.count : ch.address;
        uint8_t byte = c.flip_flop ? uint8_t(v >> 8) : uint8_t(v);
        // One flip-flop serves all the controller's address and count registers, for reads and
        // writes alike; an odd number of accesses leaves the next one on the high byte until
        // register 0x0C clears it.
        c.flip_flop = !c.flip_flop;
        return byte;
    }
    switch (reg) {
        case 0x08: {  // status: reading clears the terminal-count bits
            uint8_t s = peek_status(controller);
            c.status_tc = 0;
            return s;
        }
        case 0x0D:
            return c.temporary;
        case 0x0F: {  // the mask bits, as later chipsets let them be read back
            // The upper four bits read as ones: with the second and fourth channels masked the
            // result is 0xFA.
            uint8_t m = 0xF0;
            for (int i = 0; i < 4; ++i)
                if (c.ch[i].masked) m |= uint8_t(1u << i);
            return m;
        }
        default:
            return 0xFF;
    }
}

void Dma8237::write_register(int controller, int reg, uint8_t value) {
    Controller& c = ctl_[controller];
    if (reg < 8) {
        Channel& ch = c.ch[reg >> 1];
        uint16_t& base = (reg & 1) ? ch.base_count : ch.base_address;
        uint16_t& current = (reg & 1) ? ch.count : ch.address;
        // Each byte goes to both the base and the current register.
        if (c.flip_flop) {
            base = uint16_t((base & 0x00FF) | (value << 8));
            current = uint16_t((current & 0x00FF) | (value << 8));
        } else {
            // The low byte comes first: 0x34 and then 0x12 make 0x1234. Until the second write,
            // the old high byte stays in force.
            base = uint16_t((base & 0xFF00) | value);
            current = uint16_t((current & 0xFF00) | value);
        }
        c.flip_flop = !c.flip_flop;
        return;
    }
    switch (reg) {
        case 0x08:  // command
            c.command = value;
            break;
        case 0x09:  // request
            // The bit shows up in the status; transfer() does not consult it, and moves data only
            // when a device calls.
            if (value & 0x04)
                c.requests |= uint8_t(1u << (value & 3));
            else
                c.requests &= uint8_t(~(1u << (value & 3)));
            break;
        case 0x0A:  // single mask
            // Bits 0-1 pick the channel and bit 2 its state: 0x05 masks the controller's second
            // channel, 0x01 unmasks it.
            c.ch[value & 3].masked = value & 0x04;
            break;
        case 0x0B:  // mode
            c.ch[value & 3].mode = value;
            break;
        case 0x0C:  // clear the byte-pointer flip-flop
            c.flip_flop = false;
            break;
        case 0x0D:
            master_clear(controller);
            break;
        case 0x0E:  // clear all masks
            for (Channel& ch : c.ch) ch.masked = false;
            break;
        case 0x0F:  // write all masks
            // On the second controller bit 0 is the cascade, so setting it stops channels 0-3 too.
            for (int i = 0; i < 4; ++i) c.ch[i].masked = value & (1u << i);
            break;
        default:
            break;
    }
}

// Addresses, counts, modes and pages keep their values. On the second controller the cascade is
// masked with the rest, so channels 0-3 do not serve until channel 4 is unmasked again.
void Dma8237::master_clear(int controller) {
    Controller& c = ctl_[controller];
    c.command = 0;
    c.status_tc = 0;
    c.requests = 0;
    c.temporary = 0;
    c.flip_flop = false;
    for (Channel& ch : c.ch) ch.masked = true;
}

}  // namespace pc
