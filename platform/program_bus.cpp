// The program's side of the bus (dos/pc.h): each entry point is a platform
// call of the current machine.
#include "dos/pc.h"
#include "platform/machine.h"

namespace pc::bus {

uint8_t* window = nullptr;

void no_machine() {
    Machine::current();  // reports that no machine is powered on
    std::abort();
}

uint8_t port_read(uint16_t port) {
    return Machine::current().port_read(port);
}
void port_write(uint16_t port, uint8_t value) {
    Machine::current().port_write(port, value);
}
void disable_interrupts() {
    Machine::current().disable_interrupts();
}
void enable_interrupts() {
    Machine::current().enable_interrupts();
}
bool interrupts_enabled() {
    return Machine::current().interrupts_enabled();
}
void software_interrupt(uint8_t vector, Regs& regs) {
    Machine::current().software_interrupt(vector, regs);
}
void call_far(FarPtr target, Regs& regs) {
    Machine& m = Machine::current();
    m.sync(0);
    m.call_far(target, regs);
}
void call_interrupt_handler(FarPtr handler, Regs& regs) {
    Machine::current().call_interrupt_handler(handler, regs);
}
FarPtr register_program_routine(std::string name, NativeFn fn) {
    return Machine::current().register_native(layout::kProgramCodeSeg, std::move(name),
                                              std::move(fn), Machine::kProgram);
}
uint8_t* linear_ptr(uint32_t linear) {
    return Machine::current().linear_ptr(linear);
}
uint32_t linear_of(const void* p) {
    return Machine::current().linear_of(p);
}

}  // namespace pc::bus
