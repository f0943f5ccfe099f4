/*
 * Records through the card by collecting settings in pcm and the shadow table, then writing them
 * to the DMA controller, the card's counters and the interrupt controller in pcm_start_record.
 * pcm_reset comes first, because it clears the buffer and callback and puts back the default rate;
 * buffer, format and callback follow, then the start. While recording, the DMA controller refills
 * the buffer in a circle and pcm_interrupt runs the callback as divisions complete. pcm_stop halts
 * the transfer but leaves the vector hooked until pcm_unhook_irq.
 */
#include "capture/pas/pcm.h"

#include "capture/pas/detect.h"
#include "dos/dosrt.h"
#include "dos/pc.h"
#include "dos/program_data.h"

// The port fields start out matching channel 1, as pcm_set_dma_channel(1) would set them. reentry
// rests at -1, so the outermost interrupt raises it to exactly 0.
PROGRAM_STATE PcmEngine pcm = {.transfer_state = TransferState::idle,
                               .owned_interrupt_bits = 0,
                               .word_controller = false,
                               .channel_in_controller = 1,
                               .page_port = 0x83,
                               .address_port = 0x02,
                               .pic_mask_bit = 0x80,
                               .old_vector = {},
                               .interrupt_callback = nullptr,
                               .buffer_address = {},
                               .buffer_page = 0,
                               .buffer_low = 0,
                               .buffer_last = 0,
                               .divisions = 0,
                               .sample_size_code = 0,
                               .mono = true,
                               .effective_rate = 0,
                               .dma_mode = 0,
                               .reentry = -1};

namespace {

// Card registers, numbered at base 0x388.
constexpr uint16_t kStatus = 0x0B89;
constexpr uint16_t kGates = 0x0B8A;
constexpr uint16_t kInterruptControl = 0x0B8B;
constexpr uint16_t kPcmControl = 0x0F8A;
constexpr uint16_t kCounter0 = 0x1388;
constexpr uint16_t kCounter1 = 0x1389;
constexpr uint16_t kTimerControl = 0x138B;
constexpr uint16_t kSampleSize = 0x8389;

constexpr uint16_t kAcceptedLines = 0x9CBC;  // 2, 3, 4, 5, 7, 10, 11, 12, 15
constexpr uint32_t kTimerHz = 1193180;
// Status bits 2 and 3, the sample-clock interrupts: written as ones they
// clear a pending status without touching the card's other sources.
constexpr uint8_t kClockStatus = 0x0C;

// Indexed by DMA channel. Entry 4 is a placeholder: that channel links the two controllers, and
// pcm_set_dma_channel refuses it.
constexpr uint8_t kPagePorts[8] = {0x87, 0x83, 0x81, 0x82, 0, 0x8B, 0x89, 0x8A};

PROGRAM_STATE pc::FarPtr handler_address{};
PROGRAM_STATE uint8_t hooked_vector = 0;

uint8_t interrupt_vector(uint8_t line) {
    return uint8_t(line < 8 ? 8 + line : 0x70 + (line - 8));
}
uint16_t mask_port(uint8_t line) {
    return line < 8 ? 0x21 : 0xA1;
}

// Mask, mode and flip-flop ports of the controller serving the channel.
uint16_t dma_mask_port() {
    return pcm.word_controller ? 0xD4 : 0x0A;
}
uint16_t dma_mode_port() {
    return pcm.word_controller ? 0xD6 : 0x0B;
}
uint16_t dma_flip_flop_port() {
    return pcm.word_controller ? 0xD8 : 0x0C;
}
// Registers of the word controller lie two ports apart, those of the byte controller one. Channel
// 1 has address port 2 and count port 3; channel 5 has 0xC4 and 0xC6.
uint16_t dma_count_port() {
    return uint16_t(pcm.address_port + (pcm.word_controller ? 2 : 1));
}

// Every write to a write-only register also goes into the shadow table.
void write_shadowed(uint16_t reg, uint16_t shadow_offset, uint8_t value) {
    pas_card.shadow[shadow_offset] = value;
    pc::outp(pas_port(reg), value);
}

uint16_t shadow_word(uint16_t offset) {
    return uint16_t(pas_card.shadow[offset] | (pas_card.shadow[offset + 1] << 8));
}

void set_shadow_word(uint16_t offset, uint16_t value) {
    pas_card.shadow[offset] = uint8_t(value);
    pas_card.shadow[offset + 1] = uint8_t(value >> 8);
}

bool newer_board() {
    return pas_card.feature_word & kFeatureNewBoard;
}

// The callback runs with interrupts enabled, so another division may end before it returns. That
// nested interrupt raises reentry from 0 to 1, is acknowledged and skips the callback, which
// therefore never runs inside itself.
void pcm_interrupt(pc::Regs& regs) {
    uint8_t status = pc::inp(pas_port(kStatus));
    if (!(status & 0x08)) {
        // Not the division counter: the interrupt belongs to someone else.
        pc::chain_interrupt(pcm.old_vector, regs);
        return;
    }
    pc::outp(pas_port(kStatus), status);
    // A line of the second controller needs an end-of-interrupt at both controllers. Both are sent
    // before interrupts are enabled, so that a long callback does not hold back further ones.
    if (pas_card.irq >= 8) pc::outp(0xA0, 0x20);
    pc::outp(0x20, 0x20);
    pcm.reentry = int8_t(pcm.reentry + 1);
    if (pcm.reentry == 0) {
        pc::enable();
        if (pcm.interrupt_callback) pcm.interrupt_callback();
    }
    pcm.reentry = int8_t(pcm.reentry - 1);
}

}  // namespace

// Just the low three bits count, so 9 selects channel 1. Channel 5 gives the word controller,
// channel 1 within it, page port 0x8B and address port 0xC4. A refused channel 4 leaves the
// previous selection in place.
int16_t pcm_set_dma_channel(int16_t channel) {
    int16_t ch = int16_t(channel & 7);
    if (ch == 4) return -1;
    pas_card.dma_channel = uint8_t(ch);
    pcm.word_controller = ch >= 4;
    pcm.channel_in_controller = uint8_t(ch & 3);
    pcm.page_port = kPagePorts[ch];
    pcm.address_port = pcm.word_controller ? uint8_t(0xC0 + 4 * (ch - 4)) : uint8_t(2 * ch);
    return 0;
}

int16_t pcm_set_irq(int16_t line) {
    pcm_unhook_irq();
    uint8_t n = uint8_t(line & 15);
    if (!((kAcceptedLines >> n) & 1)) return -1;
    pas_card.irq = n;
    pcm.pic_mask_bit = uint8_t(1u << (n & 7));
    if (pcm.old_vector.is_null()) {
        if (handler_address.is_null())
            handler_address = pc::make_far_routine("pcm interrupt", pcm_interrupt);
        bool was = pc::interrupts_enabled();
        pc::disable();
        // Kept apart from pas_card.irq, so that unhooking restores the vector that was taken even
        // if the card's line has changed since.
        hooked_vector = interrupt_vector(n);
        pcm.old_vector = dosrt::getvect(hooked_vector);
        dosrt::setvect(hooked_vector, handler_address);
        pc::restore_interrupts(was);
    }
    return 0;
}

// A null old_vector means that nothing is hooked, which makes repeated calls harmless.
void pcm_unhook_irq() {
    if (pcm.old_vector.is_null()) return;
    bool was = pc::interrupts_enabled();
    pc::disable();
    dosrt::setvect(hooked_vector, pcm.old_vector);
    pcm.old_vector = pc::FarPtr{};
    pc::restore_interrupts(was);
}

bool pcm_hooked() {
    return !pcm.old_vector.is_null();
}

int16_t pcm_reset() {
    // Claims both sample-clock interrupts, so that pcm_stop below disables them whichever was left
    // on. The line must also be set before that call, which uses its mask bit.
    pcm.owned_interrupt_bits = 0x0C;
    pcm_set_dma_channel(pas_card.dma_channel);
    pcm_set_irq(pas_card.irq);
    pcm_stop();
    pc::outp(pas_port(kStatus), kClockStatus);
    pcm.owned_interrupt_bits = 0;
    pcm.interrupt_callback = nullptr;
    pcm.buffer_address = pc::FarPtr{};
    pcm.buffer_page = 0;
    pcm.buffer_low = 0;
    // A zero here makes pcm_start_record refuse until pcm_set_buffer has accepted a buffer.
    pcm.buffer_last = 0;
    pcm.mono = true;
    pcm.effective_rate = 11025;
    set_shadow_word(kShadowDivisor, uint16_t(kTimerHz / 11025));
    return 3;
}

void* pcm_set_buffer(pc::FarPtr buffer, uint16_t size_kb, uint8_t divisions) {
    // An empty buffer would program a 64 KB transfer, and no divisions would
    // leave the division counter without a count.
    if (size_kb > 64 || size_kb == 0 || divisions == 0) return nullptr;
    // The DMA controller takes a count less one, so a full 64 KB becomes 65535 and still fits 16
    // bits.
    uint16_t last = uint16_t(1024u * size_kb - 1);
    // The page is taken from the segment alone, so the offset must not carry into it. Segment
    // 0x2345 with offset 0x10 gives page 2 and low 0x3460; a sum above 0xFFFF would belong to the
    // next page and is refused.
    uint32_t low = uint32_t(buffer.offset) + ((uint32_t(buffer.segment) * 16) % 65536);
    if (low > 0xFFFF) return nullptr;
    pcm.buffer_last = last;
    pcm.buffer_page = uint8_t(buffer.segment >> 12);
    pcm.buffer_low = uint16_t(low);
    pcm.buffer_address = buffer;
    pcm.divisions = divisions;
    return pc::far_to_ptr<void>(buffer);
}

// Nothing is stored until all checks have passed, so a refused format leaves the previous one in
// force. Stereo doubles the clock rate, since each channel takes its own sample.
int16_t pcm_set_format(uint32_t rate, int16_t stereo, int16_t /*compression*/, int16_t bits) {
    uint8_t code;
    switch (bits) {
        case 8:
            code = 0;
            break;
        case 12:
            code = 1;
            break;
        case 16:
            code = 2;
            break;
        default:
            return -1;
    }
    if (stereo > 1 || stereo < 0) return -1;
    // Checked before doubling, so that no rate wraps round into range.
    if (rate >= 88201) return -1;
    uint32_t effective = stereo ? rate * 2 : rate;
    if (effective >= 88201 || effective == 0) return -1;
    uint32_t clock = kTimerHz;
    uint32_t divide_by = effective;
    // Halving both sides keeps the ratio while the rate fits 16 bits: stereo at 44100 gives 88200,
    // then 596590 / 44100 = 13.
    if (divide_by > 0xFFFF) {
        clock /= 2;
        divide_by /= 2;
    }
    uint32_t divisor = clock / divide_by;
    // Below 19 Hz the divisor does not fit the timer's 16 bits.
    if (divisor > 0xFFFF) return -1;
    pcm.sample_size_code = code;
    pcm.mono = stereo == 0;
    pcm.effective_rate = effective;
    set_shadow_word(kShadowDivisor, uint16_t(divisor));
    return 0;
}

void pcm_set_interrupt_callback(void (*callback)()) {
    // Null is ignored; pcm_reset is what removes a callback.
    if (callback) pcm.interrupt_callback = callback;
}

int16_t pcm_start_record() {
    if ((pcm.buffer_page == 0 && pcm.buffer_low == 0) || pcm.buffer_last == 0 ||
        pcm.effective_rate == 0)
        return -1;

    // The 8237: single transfers, auto-initialize, write to memory.
    pcm.dma_mode = 0x54;
    uint8_t k = pcm.channel_in_controller;
    // Bit 2 set masks the channel, so no transfer can run on half-written registers. Writing the
    // bare channel number further down unmasks it.
    pc::outp(dma_mask_port(), uint8_t(k | 4));
    pc::outp(dma_mode_port(), uint8_t(pcm.dma_mode | k));
    pc::outp(pcm.page_port, pcm.buffer_page);
    // Resets the controller's byte pointer, so that the next write to a 16-bit register is taken
    // as its low byte.
    pc::outp(dma_flip_flop_port(), 0);
    uint16_t address = pcm.buffer_low;
    uint16_t count = pcm.buffer_last;
    if (pcm.word_controller) {
        // Word channels count 16-bit words from a word address.
        address = uint16_t(((uint32_t(pcm.buffer_page) << 16) + pcm.buffer_low) >> 1);
        count = uint16_t(pcm.buffer_last >> 1);
    }
    pc::outp(pcm.address_port, uint8_t(address));
    pc::outp(pcm.address_port, uint8_t(address >> 8));
    pc::outp(dma_count_port(), uint8_t(count));
    pc::outp(dma_count_port(), uint8_t(count >> 8));
    bool was = pc::interrupts_enabled();
    pc::disable();
    write_shadowed(kPcmControl, kShadowPcm, uint8_t(pas_card.shadow[kShadowPcm] | 0x80));
    pc::restore_interrupts(was);
    pc::outp(dma_mask_port(), k);

    // The sample clock.
    write_shadowed(kTimerControl, kShadowTimerControl, 0x36);
    uint16_t divisor = shadow_word(kShadowDivisor);
    pc::outp(pas_port(kCounter0), uint8_t(divisor));
    pc::outp(pas_port(kCounter0), uint8_t(divisor >> 8));

    // The division counter: DMA cycles per division.
    uint32_t division_bytes = (uint32_t(pcm.buffer_last) + 1) / pcm.divisions;
    uint16_t cycles = uint16_t(division_bytes);
    // A 16 KB buffer in 4 divisions has 4096 bytes in each: 4096 cycles on a byte channel, 2048 on
    // a word channel. With 12-bit samples the byte count is kept on both.
    if (pcm.word_controller && pcm.sample_size_code != 1) cycles = uint16_t(division_bytes / 2);
    write_shadowed(kTimerControl, kShadowTimerControl, 0x74);
    pc::outp(pas_port(kCounter1), uint8_t(cycles));
    pc::outp(pas_port(kCounter1), uint8_t(cycles >> 8));
    set_shadow_word(kShadowDivision, cycles);

    uint16_t pic = mask_port(pas_card.irq);
    pc::outp(pic, uint8_t(pc::inp(pic) & ~pcm.pic_mask_bit));
    // Clears a status left from earlier before the card's interrupt is enabled, so that it is not
    // taken for a finished division.
    pc::outp(pas_port(kStatus), kClockStatus);
    was = pc::interrupts_enabled();
    pc::disable();
    write_shadowed(kInterruptControl, kShadowInterrupts,
                   uint8_t(pas_card.shadow[kShadowInterrupts] | 0x08));
    pc::restore_interrupts(was);

    if (newer_board()) {
        // Indexed by sample_size_code; bits 2 and 3 hold the size, and the 0xF3 mask keeps the
        // register's other bits.
        static constexpr uint8_t kSizeBits[3] = {0x00, 0x0C, 0x04};
        uint8_t size = pc::inp(pas_port(kSampleSize));
        pc::outp(pas_port(kSampleSize), uint8_t((size & 0xF3) | kSizeBits[pcm.sample_size_code]));
    }

    was = pc::interrupts_enabled();
    pc::disable();
    // Keeps the 0x80 set above and drops the 0x10 that pcm_stop leaves. Bit 0x40 is written low,
    // then high: mono with a shadow of 0x80 sends 0xA0, then 0xE0.
    uint8_t control = uint8_t((pcm.mono ? 0x20 : 0) | 0x40 | (pas_card.shadow[kShadowPcm] & 0x8F));
    write_shadowed(kPcmControl, kShadowPcm, uint8_t(control & ~0x40));
    write_shadowed(kPcmControl, kShadowPcm, control);
    // The gates open last, once DMA, counters and interrupt are ready; pcm_stop closes them first.
    write_shadowed(kGates, kShadowGates, uint8_t(pas_card.shadow[kShadowGates] | 0xC0));
    pc::restore_interrupts(was);

    pcm.transfer_state = TransferState::recording;
    pcm.owned_interrupt_bits = 0x08;
    // Interrupts are on after a successful start, whatever state the caller had.
    pc::enable();
    return 0;
}

void pcm_stop() {
    bool was = pc::interrupts_enabled();
    pc::disable();
    write_shadowed(kGates, kShadowGates, uint8_t(pas_card.shadow[kShadowGates] & ~0xC0));
    write_shadowed(kPcmControl, kShadowPcm, uint8_t((pas_card.shadow[kShadowPcm] & ~0x40) | 0x10));
    if (newer_board())
        pc::outp(pas_port(kSampleSize), uint8_t(pc::inp(pas_port(kSampleSize)) & 0xF3));
    uint8_t interrupts =
        uint8_t(pas_card.shadow[kShadowInterrupts] & ~(pcm.owned_interrupt_bits & 0x0C));
    write_shadowed(kInterruptControl, kShadowInterrupts, interrupts);
    if (!(interrupts & 0x13) && pas_card.irq != 2) {
        uint16_t pic = mask_port(pas_card.irq);
        pc::outp(pic, uint8_t(pc::inp(pic) | pcm.pic_mask_bit));
    }
    // An idle engine leaves the DMA channel's mask alone, so stopping twice or resetting before
    // any recording does not touch it.
    if (pcm.transfer_state != TransferState::idle) {
        pc::outp(dma_mask_port(), uint8_t(pcm.channel_in_controller | 4));
        write_shadowed(kPcmControl, kShadowPcm, uint8_t(pas_card.shadow[kShadowPcm] & ~0x80));
    }
    pcm.transfer_state = TransferState::idle;
    pc::restore_interrupts(was);
}
