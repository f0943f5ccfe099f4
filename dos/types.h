// What a DOS program and the PC it runs on have in common: the register
// record of interrupts and far calls, far pointers, and the two ways a run
// can end that are not a return.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pc {

// FLAGS bits that the platform looks at.
constexpr uint16_t kFlagCarry = 0x0001;
constexpr uint16_t kFlagZero = 0x0040;
constexpr uint16_t kFlagInterrupt = 0x0200;

// The register record handed to interrupt handlers and far-called routines.
struct Regs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
    uint16_t si = 0, di = 0, bp = 0;
    uint16_t ds = 0, es = 0;
    uint16_t flags = 0;

    uint8_t al() const { return ax & 0xFF; }
    uint8_t ah() const { return ax >> 8; }
    uint8_t bl() const { return bx & 0xFF; }
    uint8_t bh() const { return bx >> 8; }
    uint8_t cl() const { return cx & 0xFF; }
    uint8_t ch() const { return cx >> 8; }
    uint8_t dl() const { return dx & 0xFF; }
    uint8_t dh() const { return dx >> 8; }
    void set_al(uint8_t v) { ax = (ax & 0xFF00) | v; }
    void set_ah(uint8_t v) { ax = (ax & 0x00FF) | (v << 8); }
    void set_bl(uint8_t v) { bx = (bx & 0xFF00) | v; }
    void set_bh(uint8_t v) { bx = (bx & 0x00FF) | (v << 8); }
    void set_cl(uint8_t v) { cx = (cx & 0xFF00) | v; }
    void set_ch(uint8_t v) { cx = (cx & 0x00FF) | (v << 8); }
    void set_dl(uint8_t v) { dx = (dx & 0xFF00) | v; }
    void set_dh(uint8_t v) { dx = (dx & 0x00FF) | (v << 8); }
    bool carry() const { return flags & kFlagCarry; }
    void set_carry(bool on) { flags = on ? (flags | kFlagCarry) : (flags & ~kFlagCarry); }
};

// A real-mode segment:offset address. As a 32-bit value the segment is the
// high word, as in an interrupt vector.
struct FarPtr {
    uint16_t offset = 0;
    uint16_t segment = 0;

    constexpr uint32_t linear() const { return (uint32_t(segment) << 4) + offset; }
    constexpr uint32_t value() const { return (uint32_t(segment) << 16) | offset; }
    constexpr bool is_null() const { return segment == 0 && offset == 0; }
    static constexpr FarPtr from_value(uint32_t v) {
        return FarPtr{uint16_t(v & 0xFFFF), uint16_t(v >> 16)};
    }
    constexpr bool operator==(const FarPtr&) const = default;
};

// A native routine placed at a far code address.
using NativeFn = std::function<void(Regs&)>;

// The program ended through DOS (INT 21h AH=4Ch or a terminating break).
// Thrown by DOS only; the program itself uses no exceptions.
struct ProgramExit {
    int status;
};

// A fault that real hardware would answer with a hang or a crash (a jump to
// code that is not there, a heap whose headers were overwritten).
struct MachineFault {
    std::string what;
};

}  // namespace pc
