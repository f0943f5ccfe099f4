/*
 * Gives out copyable handles to interrupt inputs and DMA channels, which pass calls on to the
 * controller together with a device's trace id.
 */
#include "platform/isa_bus.h"

#include <cstring>

#include "platform/dma8237.h"
#include "platform/pic8259.h"

namespace pc {

void IrqLine::set(bool high) {
    if (pic_) pic_->drive(input_, high, device_);
}

IrqLine IrqLine::driven_by(const Device& device) const {
    IrqLine line = *this;
    line.device_ = device.trace_id();
    return line;
}

size_t DmaChannel::write_to_memory(const uint8_t* data, size_t units) {
    return dma_ ? dma_->write_to_memory(channel_, data, units, device_) : 0;
}

size_t DmaChannel::read_from_memory(uint8_t* data, size_t units) {
    if (dma_) return dma_->read_from_memory(channel_, data, units, device_);
    // With no controller the buffer is still filled, with ones: 3 units on a word channel set 6
    // bytes, yet 0 is returned.
    std::memset(data, 0xFF, units * (words() ? 2 : 1));
    return 0;
}

DmaChannel DmaChannel::requested_by(const Device& device) const {
    DmaChannel channel = *this;
    channel.device_ = device.trace_id();
    return channel;
}

IrqLine IsaBus::irq_line(int irq) const {
    return board_line(at_bus_line(irq));
}

IrqLine IsaBus::board_line(int input) const {
    // The range is checked after irq_line's mapping, so an input of 16 gives an empty line.
    if (!pic_ || input < 0 || input > 15) return IrqLine{};
    return IrqLine{pic_, input};
}

DmaChannel IsaBus::dma_channel(int channel) const {
    if (!dma_) return DmaChannel{};
    return DmaChannel{dma_, channel};
}

}  // namespace pc
