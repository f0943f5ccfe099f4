// What a DOS program can do with the PC it runs on: port I/O, the interrupt
// flag, software interrupts, far calls, real-mode memory and the video
// window. These are the instructions a DOS program would execute; each is a
// platform call of the machine the program runs on, the only moments at
// which time passes and interrupts come in. Nothing here names a device.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "dos/types.h"

namespace pc {

// The entry points of the bus, provided by the machine.
namespace bus {
uint8_t port_read(uint16_t port);
void port_write(uint16_t port, uint8_t value);
void disable_interrupts();
void enable_interrupts();
bool interrupts_enabled();
void software_interrupt(uint8_t vector, Regs& regs);
void call_far(FarPtr target, Regs& regs);
void call_interrupt_handler(FarPtr handler, Regs& regs);
FarPtr register_program_routine(std::string name, NativeFn fn);
uint8_t* linear_ptr(uint32_t linear);
uint32_t linear_of(const void* p);
// The 64 KB that the video window shows now; null while no machine runs.
// The machine moves it at every window move, so it is read at each access.
extern uint8_t* window;
[[noreturn]] void no_machine();
}  // namespace bus

inline uint8_t inp(uint16_t port) {
    return bus::port_read(port);
}
inline void outp(uint16_t port, uint8_t value) {
    bus::port_write(port, value);
}

// CLI / STI, and PUSHF/POPF around a critical section.
inline void disable() {
    bus::disable_interrupts();
}
inline void enable() {
    bus::enable_interrupts();
}
inline bool interrupts_enabled() {
    return bus::interrupts_enabled();
}
inline void restore_interrupts(bool were_enabled) {
    if (were_enabled)
        enable();
    else
        disable();
}

// INT n.
inline void int86(uint8_t vector, Regs& regs) {
    bus::software_interrupt(vector, regs);
}
// CALL FAR to a routine such as the VBE window function or a driver entry.
inline void call_far(FarPtr target, Regs& regs) {
    bus::call_far(target, regs);
}
// PUSHF; CALL FAR: hands an interrupt on to the handler it replaced.
inline void chain_interrupt(FarPtr old_handler, Regs& regs) {
    bus::call_interrupt_handler(old_handler, regs);
}

// Gives a routine of the program a far code address, so that it can be put
// in an interrupt vector or handed to a driver as a completion routine.
inline FarPtr make_far_routine(std::string name, NativeFn fn) {
    return bus::register_program_routine(std::move(name), std::move(fn));
}

// Real-mode memory. A pointer into the video window is good for the access
// at hand only: the window may show another bank after the next move.
inline uint8_t* linear_ptr(uint32_t linear) {
    return bus::linear_ptr(linear);
}
template <class T>
T* far_to_ptr(FarPtr p) {
    return reinterpret_cast<T*>(bus::linear_ptr(p.linear()));
}
inline uint32_t linear_of(const void* p) {
    return bus::linear_of(p);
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
    // the window pointer, so a run of stores between two window moves looks
    // the window up once (a move is a call, after which it is looked up
    // again).
    struct Pixel {
        uint8_t value;
    };
    static uint8_t* bytes() {
        uint8_t* w = bus::window;
        if (!w) bus::no_machine();
        return w;
    }
    static Pixel* pixels() { return reinterpret_cast<Pixel*>(bytes()); }
};

inline VideoWindow video_window() {
    return VideoWindow{};
}

}  // namespace pc
