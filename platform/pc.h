// What the program sees of the PC: port I/O, the interrupt flag, software
// interrupts, far calls and real-mode memory. These are the instructions a
// DOS program would execute; each of them is a platform call of the current
// machine (see platform/machine.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/machine.h"
#include "platform/types.h"

namespace pc {

inline uint8_t inp(uint16_t port) { return Machine::current().port_read(port); }
inline void outp(uint16_t port, uint8_t value) { Machine::current().port_write(port, value); }

// CLI / STI, and PUSHF/POPF around a critical section.
inline void disable() { Machine::current().disable_interrupts(); }
inline void enable() { Machine::current().enable_interrupts(); }
inline bool interrupts_enabled() { return Machine::current().interrupts_enabled(); }
inline void restore_interrupts(bool were_enabled) {
    if (were_enabled) enable();
    else disable();
}

// INT n.
inline void int86(uint8_t vector, Regs& regs) { Machine::current().software_interrupt(vector, regs); }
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
    return Machine::current().register_native(layout::kProgramCodeSeg, std::move(name), std::move(fn));
}

// Real-mode memory.
inline uint8_t* linear_ptr(uint32_t linear) { return Machine::current().linear_ptr(linear); }
template <class T>
T* far_to_ptr(FarPtr p) {
    return reinterpret_cast<T*>(Machine::current().ptr(p));
}
inline uint32_t linear_of(const void* p) { return Machine::current().linear_of(p); }
// The video window at A000:0000.
inline uint8_t* video_window() { return Machine::current().linear_ptr(layout::kVideoWindowLinear); }

}  // namespace pc
