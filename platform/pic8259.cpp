#include "platform/pic8259.h"

namespace pc {

Pic8259::Pic8259(Machine& m) : Device(m) {
    claim_ports(
        0x20, 2,
        {[this](uint16_t p) { return p == 0x20 ? read_command(0) : chip_[0].imr; },
         [this](uint16_t p, uint8_t v) { p == 0x20 ? write_command(0, v) : write_data(0, v); }});
    claim_ports(
        0xA0, 2,
        {[this](uint16_t p) { return p == 0xA0 ? read_command(1) : chip_[1].imr; },
         [this](uint16_t p, uint8_t v) { p == 0xA0 ? write_command(1, v) : write_data(1, v); }});
    machine_.attach_pic(this);
    reset();
}

Pic8259::~Pic8259() {
    if (machine_.pic() == this) machine_.attach_pic(nullptr);
}

void Pic8259::reset() {
    chip_[0] = Chip{};
    chip_[1] = Chip{};
    // As the BIOS leaves them: vectors 08h and 70h, timer, keyboard and the
    // cascade open, and line 9, which the BIOS passes on as INT 0Ah for a
    // card on the bus pin of line 2; every other line masked.
    chip_[0].base = 0x08;
    chip_[1].base = 0x70;
    chip_[0].imr = 0xF8;
    chip_[1].imr = 0xFD;
}

void Pic8259::drive(int irq, bool high, uint16_t device) {
    if (irq < 0 || irq > 15) return;
    Chip& c = chip_[irq >> 3];
    uint8_t bit = uint8_t(1u << (irq & 7));
    bool was = c.lines & bit;
    driver_[irq] = device;
    if (was != high)
        machine_.trace_event(high ? TraceKind::IrqRaise : TraceKind::IrqLower, uint32_t(irq), 0, 0,
                             0, TraceSource{device, 0});
    if (high) {
        c.lines |= bit;
        if (!was) c.irr |= bit;
    } else {
        c.lines &= ~bit;
        // A request whose line drops before it was taken is withdrawn.
        c.irr &= ~bit;
    }
}

bool Pic8259::line(int irq) const {
    return chip_[irq >> 3].lines & (1u << (irq & 7));
}

uint8_t Pic8259::requests(int chip) const {
    uint8_t r = chip_[chip].irr;
    if (chip == 0 && deliverable(1) >= 0) r |= 0x04;  // the slave's output on line 2
    return r;
}

int Pic8259::deliverable(int chip) const {
    const Chip& c = chip_[chip];
    uint8_t req = (chip == 0 ? requests(0) : c.irr) & ~c.imr;
    for (int n = 0; n < 8; ++n) {
        uint8_t bit = uint8_t(1u << n);
        // Fixed priority: anything in service at this level or above blocks.
        if (c.isr & bit) return -1;
        if (req & bit) return n;
    }
    return -1;
}

bool Pic8259::has_pending() const {
    // Asked at every platform call; nearly always nothing is requested.
    if ((chip_[0].irr | chip_[1].irr) == 0) return false;
    return deliverable(0) >= 0;
}

uint8_t Pic8259::acknowledge() {
    int line = 7;
    uint8_t vector = chip_[0].base | 7;  // spurious: the 8259's own
    uint16_t device = trace_id();
    if (int n = deliverable(0); n >= 0) {
        chip_[0].isr |= uint8_t(1u << n);
        if (n == 2 && !(chip_[0].irr & 0x04)) {
            int s = deliverable(1);
            chip_[1].isr |= uint8_t(1u << s);
            chip_[1].irr &= uint8_t(~(1u << s));
            line = 8 + s;
            vector = uint8_t(chip_[1].base + s);
        } else {
            chip_[0].irr &= uint8_t(~(1u << n));
            line = n;
            vector = uint8_t(chip_[0].base + n);
        }
        device = driver_[line];
    }
    machine_.trace_event(TraceKind::IrqDeliver, uint32_t(line), vector, 0, 0,
                         TraceSource{device, 0});
    return vector;
}

void Pic8259::end_of_interrupt(Chip& c) {
    for (int n = 0; n < 8; ++n) {
        if (c.isr & (1u << n)) {
            c.isr &= uint8_t(~(1u << n));
            return;
        }
    }
}

void Pic8259::write_command(int chip, uint8_t v) {
    Chip& c = chip_[chip];
    if (v & 0x10) {  // ICW1
        c.init_step = 2;
        c.icw4_needed = v & 0x01;
        c.single = v & 0x02;
        c.imr = 0;
        c.isr = 0;
        c.irr = 0;
        c.read_isr = false;
        return;
    }
    if (v & 0x08) {  // OCW3
        if (v & 0x02) c.read_isr = v & 0x01;
        return;
    }
    // OCW2
    switch (v & 0xE0) {
        case 0x20:  // non-specific EOI
        case 0xA0:
            end_of_interrupt(c);
            break;
        case 0x60:  // specific EOI
        case 0xE0:
            c.isr &= uint8_t(~(1u << (v & 7)));
            break;
        default:
            break;
    }
}

void Pic8259::write_data(int chip, uint8_t v) {
    Chip& c = chip_[chip];
    switch (c.init_step) {
        case 2:
            c.base = v & 0xF8;
            c.init_step = c.single ? (c.icw4_needed ? 4 : 0) : 3;
            return;
        case 3:
            c.init_step = c.icw4_needed ? 4 : 0;
            return;
        case 4:
            c.init_step = 0;
            return;
        default:
            c.imr = v;
    }
}

uint8_t Pic8259::read_command(int chip) const {
    const Chip& c = chip_[chip];
    return c.read_isr ? c.isr : requests(chip);
}

}  // namespace pc
