// The 8259 interrupt controller pair: master at 0x20/0x21 (lines 0-7),
// slave at 0xA0/0xA1 (lines 8-15) cascaded through master line 2.
// Requests are edge-triggered, as on the ISA bus: a line that stays high
// after its interrupt was taken does not request again until it has dropped.
// Which bus pin reaches which of its inputs is the board's wiring
// (platform/isa_bus.h).
#pragma once

#include <cstdint>

#include "platform/machine.h"

namespace pc {

class Pic8259 : public Device {
  public:
    // Plugs itself into the machine as its interrupt controller.
    explicit Pic8259(Machine& m);
    ~Pic8259() override;
    const char* name() const override { return "8259 pair"; }
    void reset() override;

    // A device drives one of the 16 inputs; a rising edge sets the
    // request. Each change of an input is on the trace, as `device`'s
    // (a Device::trace_id(); 0: not said), and so is its delivery.
    void drive(int irq, bool high, uint16_t device);
    void set_line(int irq, bool high) { drive(irq, high, 0); }
    void raise(int irq) { set_line(irq, true); }
    void lower(int irq) { set_line(irq, false); }
    bool line(int irq) const;

    // An unmasked request outranks everything in service.
    bool has_pending() const;
    // INTA: the highest request goes in service; returns its vector (on the
    // trace with its line).
    uint8_t acknowledge();

    // State for tests and invariant checks: chip 0 master, 1 slave.
    uint8_t irr(int chip) const { return chip_[chip].irr; }
    uint8_t isr(int chip) const { return chip_[chip].isr; }
    uint8_t imr(int chip) const { return chip_[chip].imr; }
    uint8_t vector_base(int chip) const { return chip_[chip].base; }

  private:
    struct Chip {
        uint8_t irr = 0, isr = 0, imr = 0xFF, lines = 0;
        uint8_t base = 0;
        bool read_isr = false;
        int init_step = 0;  // 0: operating; 2..4: expecting ICW2..ICW4
        bool icw4_needed = false;
        bool single = false;  // ICW1 bit 1: no ICW3 follows
    };
    // Highest-priority line (0-7) that may be delivered, or -1.
    int deliverable(int chip) const;
    uint8_t requests(int chip) const;
    void write_command(int chip, uint8_t v);
    void write_data(int chip, uint8_t v);
    uint8_t read_command(int chip) const;
    static void end_of_interrupt(Chip& c);

    Chip chip_[2];
    // The device that last drove each input, for the trace.
    uint16_t driver_[16] = {};
};

}  // namespace pc
