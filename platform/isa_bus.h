// The board's side of the ISA bus: what a card's interrupt pin and DMA
// request pin are wired to. A card sees only its line and its channel,
// handed to it by the board when it is built; it never looks up the 8259 or
// the 8237 itself.
//
// On an AT the bus's IRQ 2 pin goes to the slave 8259's input 1 (line 9),
// since the master's input 2 carries the cascade; the BIOS's INT 71h passes
// line 9 on as INT 0Ah, so that a program written for line 2 is served.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc {

class Device;
class Dma8237;
class Pic8259;

// The 8259 input that the bus's interrupt pin `irq` reaches on an AT.
constexpr int at_bus_line(int irq) {
    return irq == 2 ? 9 : irq;
}

// An interrupt line as a card drives it. A line wired to nothing (no 8259
// on the board, or a pin that reaches none of its inputs) drives nothing.
class IrqLine {
  public:
    IrqLine() = default;

    void raise() { set(true); }
    void lower() { set(false); }
    void set(bool high);
    // The same line as `device` drives it: the trace names the device.
    IrqLine driven_by(const Device& device) const;

    bool connected() const { return pic_ != nullptr; }
    // The 8259 input it reaches (0-15), or -1.
    int input() const { return pic_ ? input_ : -1; }

  private:
    friend class IsaBus;
    IrqLine(Pic8259* pic, int input) : pic_(pic), input_(uint8_t(input)) {}

    Pic8259* pic_ = nullptr;
    uint8_t input_ = 0;
    uint16_t device_ = 0;
};

// A DMA channel as a card uses it: the 8237 serves the card's requests as
// single transfers (see Dma8237::write_to_memory). A channel wired to
// nothing serves nothing, and a read from it gets an open bus.
class DmaChannel {
  public:
    DmaChannel() = default;

    // Bytes on channels 0-3, words (two bytes, little-endian) on 5-7.
    size_t write_to_memory(const uint8_t* data, size_t units);
    size_t read_from_memory(uint8_t* data, size_t units);
    // Whether a unit is a word.
    bool words() const { return channel_ >= 4; }
    // The same channel as `device` uses it: the trace names the device.
    DmaChannel requested_by(const Device& device) const;

  private:
    friend class IsaBus;
    DmaChannel(Dma8237* dma, int channel) : dma_(dma), channel_(channel) {}

    Dma8237* dma_ = nullptr;
    int channel_ = 0;
    uint16_t device_ = 0;
};

// The board's wiring of the bus pins to the system board's chips; either
// may be absent (a test's board).
class IsaBus {
  public:
    IsaBus(Pic8259* pic, Dma8237* dma) : pic_(pic), dma_(dma) {}

    // The line behind interrupt pin `irq` (a card's jumper setting).
    IrqLine irq_line(int irq) const;
    // The system board's own wiring of an 8259 input (the timer's line 0).
    IrqLine board_line(int input) const;
    // DMA channel `channel` (0-3, 5-7; another number serves nothing).
    DmaChannel dma_channel(int channel) const;

  private:
    Pic8259* pic_;
    Dma8237* dma_;
};

}  // namespace pc
