/*
 * Queries the resident driver by loading registers, raising the multiplex interrupt and reading
 * the answers back; far pointers come as offset in BX and segment in DX.
 */
#include "capture/pas/driver.h"

#include "dos/pc.h"

namespace {

constexpr uint16_t kSignature = 0x4D56;

}  // namespace

bool driver_present() {
    pc::Regs r;
    r.ax = 0xBC00;
    r.bx = 0x3F3F;
    r.cx = 0;
    r.dx = 0;
    pc::int86(0x2F, r);
    return (r.bx ^ r.cx ^ r.dx) == kSignature;
}

pc::FarPtr driver_shadow_table() {
    pc::Regs r;
    r.ax = 0xBC02;
    pc::int86(0x2F, r);
    if (r.ax != kSignature) return pc::FarPtr{};
    return pc::FarPtr{r.bx, r.dx};
}

pc::FarPtr driver_function_table(uint16_t* entries) {
    pc::Regs r;
    r.ax = 0xBC03;
    // Starts at zero, so an unanswered call reports no entries.
    r.cx = 0;
    pc::int86(0x2F, r);
    *entries = r.cx;
    return pc::FarPtr{r.bx, r.dx};
}

void driver_dma_and_irq(uint8_t* dma_channel, uint8_t* irq) {
    pc::Regs r;
    r.ax = 0xBC04;
    pc::int86(0x2F, r);
    *dma_channel = r.bl();
    *irq = r.cl();
}
