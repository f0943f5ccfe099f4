// What the program sees of the PC: port I/O, the interrupt flag, software
// interrupts, far calls and real-mode memory. These are the instructions a
// DOS program would execute; each of them is a platform call of the current
// machine (see platform/machine.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/machine.h"
#include "platform/types.h"

namespace pc {

inline uint8_t inp(uint16_t port) {
    return Machine::current().port_read(port);
}
inline void outp(uint16_t port, uint8_t value) {
    Machine::current().port_write(port, value);
}

// CLI / STI, and PUSHF/POPF around a critical section.
inline void disable() {
    Machine::current().disable_interrupts();
}
inline void enable() {
    Machine::current().enable_interrupts();
}
inline bool interrupts_enabled() {
    return Machine::current().interrupts_enabled();
}
inline void restore_interrupts(bool were_enabled) {
    if (were_enabled)
        enable();
    else
        disable();
}

// INT n.
inline void int86(uint8_t vector, Regs& regs) {
    Machine::current().software_interrupt(vector, regs);
}
// CALL FAR to a routine such as the VBE window function or a driver entry.
inline void call_far(FarPtr target, Regs& regs) {
    Machine::current().sync(0);
    Machine::current().call_far(target, regs);
}
// PUSHF; CALL FAR: hands an interrupt on to the handler it replaced.
inline void chain_interrupt(FarPtr old_handler, Regs& regs) {
    Machine::current().call_interrupt_handler(old_handler, regs);
}

// Gives a routine of the program a far code address, so that it can be put
// in an interrupt vector or handed to a driver as a completion routine.
inline FarPtr make_far_routine(std::string name, NativeFn fn) {
    return Machine::current().register_native(layout::kProgramCodeSeg, std::move(name),
                                              std::move(fn));
}

// Real-mode memory.
inline uint8_t* linear_ptr(uint32_t linear) {
    return Machine::current().linear_ptr(linear);
}
template <class T>
T* far_to_ptr(FarPtr p) {
    return reinterpret_cast<T*>(Machine::current().ptr(p));
}
inline uint32_t linear_of(const void* p) {
    return Machine::current().linear_of(p);
}
// The 64 KB video window at A000:0000. Every load and store goes to the
// bank that is mapped at that moment, as on the card: holding a
// VideoWindow across a window move and writing on is what hardware does.
class VideoWindow {
  public:
    class Byte {
      public:
        Byte& operator=(uint8_t v) {
            pixels()[address_].value = v;
            return *this;
        }
        Byte& operator=(const Byte& other) { return *this = uint8_t(other); }
        operator uint8_t() const { return pixels()[address_].value; }

      private:
        friend class VideoWindow;
        explicit Byte(uint16_t address) : address_(address) {}
        uint16_t address_;
    };

    Byte operator[](uint32_t address) const { return Byte(uint16_t(address)); }
    // A 32-bit store at `address` (at most 0xFFFC).
    void store32(uint16_t address, uint32_t value) const {
        std::memcpy(bytes() + (address & 0xFFFC), &value, 4);
    }
    // `count` bytes of `value` from `address` on, within the window.
    void fill(uint16_t address, uint8_t value, uint32_t count) const {
        if (count > 0x10000u - address) count = 0x10000u - address;
        std::memset(bytes() + address, value, count);
    }

  private:
    // Video memory seen as a type of its own: a store into it cannot change
    // the machine's pointers, so a run of stores between two window moves
    // looks the window up once (a move is a call, after which it is looked
    // up again).
    struct Pixel {
        uint8_t value;
    };
    static uint8_t* bytes() { return Machine::current().window_bytes(); }
    static Pixel* pixels() { return reinterpret_cast<Pixel*>(bytes()); }
};

inline VideoWindow video_window() {
    return VideoWindow{};
}

}  // namespace pc
