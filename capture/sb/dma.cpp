/*
 * Turns a far buffer address into the page, address and count that the 8237 takes, for one
 * transfer at a time. place_block is used beforehand, when buffers are allocated, so that the page
 * check in dma_setup later passes. Failures are returned as -1 with the code in dma_error, which
 * dma_error_message turns into text.
 */
#include "capture/sb/dma.h"

#include "dos/dosrt.h"
#include "dos/pc.h"
#include "dos/program_data.h"

PROGRAM_STATE int16_t dma_error = 0;

namespace {

// The position is the error code, so kDmaErrorBoundary and kDmaErrorChannel depend on this order.
const char* const kDmaErrorMessages[] = {
    "",
    "Region not in contiguous memory.",
    "Region crossed a physical alignment boundary.",
    "Unable to lock pages.",
    "No buffer available.",
    "Region too large for buffer.",
    "Buffer currently in use.",
    "Invalid memory region.",
    "Region was not locked.",
    "Number of physical pages greater than table length.",
    "Ivalid buffer ID.",
    "Copy out of buffer range.",
    "Invalid DMA channel number.",
};

constexpr uint16_t kPagePorts[4] = {0x87, 0x83, 0x81, 0x82};
constexpr uint16_t kMaskPort = 0x0A;
constexpr uint16_t kModePort = 0x0B;
constexpr uint16_t kFlipFlopPort = 0x0C;

}  // namespace

const char* dma_error_message(int16_t code) {
    if (code < 0 || code >= int16_t(sizeof kDmaErrorMessages / sizeof kDmaErrorMessages[0]))
        return "";
    return kDmaErrorMessages[code];
}

// Both checks come before the first port write, so a failure leaves the controller as it was.
// Segment 0x2345 with offset 0x10 is linear 0x23460: page 2, low 0x3460.
int16_t dma_setup(uint16_t channel, pc::FarPtr buffer, uint16_t count, int16_t direction) {
    dma_error = 0;
    const uint32_t linear = uint32_t(buffer.segment) * 16 + buffer.offset;
    const uint8_t page = uint8_t((linear >> 16) & 0x0F);
    const uint16_t low = uint16_t(linear & 0xFFFF);
    if (channel > 3) {
        dma_error = kDmaErrorChannel;
        return -1;
    }
    // The 8237 does not carry from the address into the page. Low 0xFC00 with count 0x3FF ends at
    // 0xFFFF and passes; 0xFC01 would wrap.
    if (uint32_t(low) + count > 0xFFFF) {
        dma_error = kDmaErrorBoundary;
        return -1;
    }
    const bool were_enabled = pc::interrupts_enabled();
    // Channels 0 to 3 share one flip-flop, so an interrupt handler using it between two bytes
    // would swap low and high.
    pc::disable();
    pc::outp(kFlipFlopPort, 0);
    pc::outp(uint16_t(2 * channel), uint8_t(low & 0xFF));
    pc::outp(uint16_t(2 * channel), uint8_t(low >> 8));
    pc::outp(kPagePorts[channel], page);
    pc::outp(uint16_t(2 * channel + 1), uint8_t(count & 0xFF));
    pc::outp(uint16_t(2 * channel + 1), uint8_t(count >> 8));
    pc::outp(kModePort, uint8_t((direction == 0 ? 0x44 : 0x48) + channel));
    pc::outp(kMaskPort, uint8_t(channel));
    pc::restore_interrupts(were_enabled);
    return 0;
}

int16_t dma_reset_channel(uint16_t channel) {
    dma_error = 0;
    if (channel > 3) {
        dma_error = kDmaErrorChannel;
        return -1;
    }
    pc::outp(kMaskPort, uint8_t(4 + channel));
    return 0;
}

uint16_t place_block(uint16_t offset, uint16_t length) {
    const uint16_t ds = dosrt::data_segment();
    const uint32_t linear = uint32_t(ds) * 16 + offset;
    const uint32_t low = linear & 0xFFFF;
    if (low + length <= 0xFFFF) return offset;
    // The distance from the segment's start to the next page: ds 0x1234 gives 0xDCC0, linear
    // 0x20000. The block can move up by as much as its length, so the caller must allocate twice
    // that.
    const uint16_t moved = uint16_t((0x10000 - ((uint32_t(ds) * 16) % 0x10000)) % 0x10000);
    // Far pointers print as SSSS:OOOO, upper-case hex.
    dosrt::printf("Realigning %04X:%04X to %04X:%04X\n", ds, offset, ds, moved);
    int key = dosrt::getch();
    // An extended key comes as 0 and its scan code: take both, so that the
    // scan code is not left over for the keyboard commands.
    if (key == 0) dosrt::getch();
    if (key == 27) dosrt::exit(1);
    return moved;
}
