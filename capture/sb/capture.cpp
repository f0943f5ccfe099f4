#include "capture/sb/capture.h"

#include <cstdio>

#include "capture/backend.h"
#include "capture/sb/blaster.h"
#include "capture/sb/dma.h"
#include "capture/sb/dsp.h"
#include "core/fatal.h"
#include "core/ring.h"
#include "core/settings.h"
#include "dos/dosrt.h"
#include "dos/pc.h"
#include "dos/program_data.h"

PROGRAM_STATE volatile int16_t transfer_busy = 0;
PROGRAM_STATE pc::FarPtr old_vector{};

namespace {

constexpr uint16_t kPicCommand = 0x20;
constexpr uint16_t kPicMask = 0x21;
constexpr uint8_t kEndOfInterrupt = 0x20;

PROGRAM_STATE bool running = false;
PROGRAM_STATE pc::FarPtr handler_address{};
// Whether the card's line was masked before capture unmasked it: stopping
// puts it back so (line 2 is the cascade on an AT, and masking it at the
// end would cut off every line of the second 8259).
PROGRAM_STATE bool line_was_masked = true;

uint8_t irq_vector() {
    return uint8_t(8 + sb_config.irq);
}

// The ending on a capture error: the message lines, after everything
// capture took and the text screen are put back.
[[noreturn]] void capture_failed(const char* line, const char* second_line) {
    char message[160];
    std::snprintf(message, sizeof message, "%s%s%s", line, second_line ? "\n" : "",
                  second_line ? second_line : "");
    fatal_exit(message);
}

[[noreturn]] void not_found() {
    char message[40];
    std::snprintf(message, sizeof message, "Soundblaster not found at 0x%04x",
                  unsigned(sb_config.base));
    fatal_exit(message);
}

}  // namespace

bool capture_running() {
    return running;
}

void capture_start() {
    // 8 + line is a vector of the first 8259 only; a line of the second one
    // would hook (and replace) some unrelated vector, and lines 0 and 1 are
    // the system timer's and the keyboard's.
    if (sb_config.irq > 7 || sb_config.irq < 2) {
        char message[80];
        std::snprintf(message, sizeof message,
                      "Soundblaster interrupt %u is not supported (lines 2 to 7 only).",
                      unsigned(sb_config.irq));
        fatal_exit(message);
    }
    const uint8_t time_constant = time_constant_for_rate(settings.sample_rate);

    // Below 100h are the system board's chips (the 8237s, the 8259s, the
    // timer): the DSP's reset and read ports there would program those
    // instead. No card can sit there.
    if (sb_config.base < 0x100 || sb_config.base > 0x3F0) not_found();

    dsp_set_base(sb_config.base);
    if (dsp_reset() == 0) not_found();
    dsp_speaker(0);
    dsp_set_time_constant(time_constant);

    if (handler_address.is_null())
        handler_address = pc::make_far_routine("Sound Blaster capture interrupt",
                                               [](pc::Regs& regs) { sb_interrupt_handler(regs); });
    pc::disable();
    old_vector = dosrt::getvect(irq_vector());
    dosrt::setvect(irq_vector(), handler_address);
    const uint8_t mask = pc::inp(kPicMask);
    line_was_masked = (mask >> sb_config.irq) & 1;
    pc::outp(kPicMask, uint8_t(mask & ~(1u << sb_config.irq)));
    running = true;
    transfer_busy = 0;
    pc::enable();

    if (dma_reset_channel(sb_config.dma_channel) != 0)
        capture_failed("Error resetting SB DMA channel.", dma_error_message(dma_error));

    reset_ring();
    mark_next_block_armed();
    backend_block_armed();
}

void capture_stop() {
    if (!running) return;
    pc::disable();
    dma_reset_channel(sb_config.dma_channel);
    dsp_reset();  // ends any transfer; no interrupt follows
    dosrt::setvect(irq_vector(), old_vector);
    if (line_was_masked) pc::outp(kPicMask, uint8_t(pc::inp(kPicMask) | (1u << sb_config.irq)));
    // Nothing is in flight any more: the next start must start a transfer.
    transfer_busy = 0;
    running = false;
    pc::enable();
}

void backend_block_armed() {
    if (running && transfer_busy == 0) start_block_transfer();
}

void start_block_transfer() {
    const int16_t length = settings.fft_length;
    const pc::FarPtr block = dosrt::far_address(ring.block_data[ring.fill_index]);
    if (dma_setup(sb_config.dma_channel, block, uint16_t(length - 1), 0) != 0) {
        char line[40];
        std::snprintf(line, sizeof line, "Error in dma_setup(): %d", int(dma_error));
        capture_failed(line, dma_error_message(dma_error));
    }
    dsp_start_input(0, uint16_t(length - 1));
    transfer_busy = 1;
}

void sb_interrupt_handler(pc::Regs&) {
    // Only the end of a transfer of ours completes a block.
    if (transfer_busy) block_complete();
    pc::inp(dsp_read_status_port);  // acknowledges the DSP's interrupt
    pc::outp(kPicCommand, kEndOfInterrupt);
    if (!transfer_busy) return;
    if (ring.block_armed[ring.fill_index] == 1)
        start_block_transfer();
    else
        transfer_busy = 0;
}
