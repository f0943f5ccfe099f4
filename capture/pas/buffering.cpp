/*
 * Moves recorded sound from the card's circular DMA buffer into a queue of caller buffers, and
 * starts and stops the capture around that. Queuing the first buffer starts the card; from then on
 * each division interrupt counts one full division and runs the copying pass, which calls a
 * buffer's completion once it is filled. Everything works on the one global state, which the
 * interrupt changes while the main program queues more. Opening must come before the format and
 * the first buffer, and closing stops the card before it frees memory.
 */
#include "capture/pas/buffering.h"

#include <cstring>

#include "capture/backend.h"
#include "capture/pas/detect.h"
#include "capture/pas/mixer.h"
#include "capture/pas/pcm.h"
#include "core/fatal.h"
#include "core/ring.h"
#include "core/settings.h"
#include "dos/dosrt.h"
#include "dos/pc.h"
#include "dos/program_data.h"

PROGRAM_STATE PcmBuffering buffering{};

namespace {

PROGRAM_STATE bool capture_is_running = false;

void division_pass();

Division* first_division() {
    return buffering.division_ring;
}

// Needs a non-empty queue. The entry stays queued and counted until it is full; only its address
// and length are copied to the moving fill position.
void take_head() {
    const QueuedBuffer& head = buffering.queue[buffering.queue_head];
    buffering.fill_pointer = head.address;
    buffering.fill_remaining = head.length;
}

// Has two jobs: with the card stopped it resets the read position and starts recording, and with
// it running it copies what is ready. After a start there is nothing to copy until the first
// interrupt.
void division_pass() {
    PcmBuffering& b = buffering;
    if (!b.running) {
        b.read_remaining = 0;
        b.read_pointer = nullptr;
        b.read_division = first_division();
        b.full_divisions = 0;
        if (b.division_size != 0 && !b.dma_buffer.is_null()) {
            // The callback is installed before recording starts, so the first division interrupt
            // already has its handler.
            pcm_set_interrupt_callback(division_interrupt);
            pcm_start_record();
            b.running = true;
        }
        return;
    }
    if (b.fill_remaining == 0) {
        // With no buffer waiting, the full divisions stay counted and are read at a later
        // interrupt, unless the ring fills up first.
        if (b.queue_count == 0) return;
        take_head();
    }
    for (;;) {
        // Take a division, or go on with the one left part-read.
        if (b.read_remaining == 0) {
            b.read_pointer = b.read_division->address;
            b.read_remaining = b.division_size;
            // The count drops when a division is begun, not when it is finished, so a part-read
            // division is no longer in full_divisions.
            b.full_divisions = int16_t(b.full_divisions - 1);
        }
        for (;;) {
            // Copies up to whichever end comes first. With 1024-byte divisions, a 2048-byte block
            // takes two of them, while a 512-byte block is filled twice from one.
            uint32_t n = b.read_remaining < b.fill_remaining ? b.read_remaining : b.fill_remaining;
            std::memcpy(b.fill_pointer, b.read_pointer, n);
            b.fill_pointer = b.fill_pointer + n;
            b.read_pointer = b.read_pointer + n;
            b.read_remaining = uint16_t(b.read_remaining - n);
            b.fill_remaining = b.fill_remaining - n;
            if (b.fill_remaining == 0) {
                // The entry is copied out and its completion called before the slot is released,
                // so during the callback the finished buffer still counts towards the 32.
                QueuedBuffer done = b.queue[b.queue_head];
                if (done.completion) done.completion(done.address, done.length);
                b.queue_head = uint16_t((b.queue_head + 1) % 32);
                b.queue_count = uint16_t(b.queue_count - 1);
                // Any rest of the division stays in read_pointer and read_remaining for the next
                // buffer.
                if (b.queue_count == 0) break;
                take_head();
            }
            if (b.read_remaining == 0) break;
        }
        if (b.read_remaining == 0) b.read_division = b.read_division->next;
        if (b.queue_count != 0 && b.full_divisions > 0) continue;
        return;
    }
}

void ring_block_done(uint8_t*, uint32_t) {
    block_complete();
}

}  // namespace

// A DMA transfer of this kind cannot cross a 64 KB boundary, so the buffer is moved up to the
// boundary if it would. For 8 KB at 0x2E123, rounding to 4 KB gives 0x2F000, the end 0x31000
// passes 0x30000, and the start becomes 0x30000, returned as 3000:0000.
pc::FarPtr place_dma_buffer(uint32_t linear, uint16_t size_kb) {
    uint32_t start;
    if (size_kb > 64) return pc::FarPtr{};
    if (size_kb == 64) {
        start = (linear & ~0xFFFFu) + 0x10000;
        if (start >= 0x100000) return pc::FarPtr{};
    } else {
        start = linear;
        if (size_kb >= 4) start = (start + 4095) & ~4095u;
        uint32_t end = start + uint32_t(size_kb) * 1024;
        uint32_t boundary = (start & ~0xFFFFu) + 0x10000;
        if (end > boundary) start = boundary;
    }
    return pc::FarPtr{uint16_t(start % 65536), uint16_t((start / 65536) * 0x1000)};
}

// Returns 0, or 4 for an unusable buffer or division, 5 for no memory, 6 for the DMA channel and 7
// for the interrupt line. A failure frees nothing; buffering_close releases what was allocated. A
// channel or line of -1 keeps the driver's value.
int16_t buffering_open(int16_t channel, int16_t line, uint16_t size_kb, uint16_t divisions) {
    PcmBuffering& b = buffering;
    b.division_count = divisions;
    // The divisions must cover the buffer exactly, as the card's division
    // counter does, and each must be addressable by a 16-bit size.
    bool divisions_fit = divisions != 0 && divisions <= 255 && size_kb % divisions == 0 &&
                         uint32_t(size_kb / divisions) * 1024 <= 0xFFFF;
    b.division_size = divisions_fit ? uint16_t((size_kb / divisions) * 1024) : 0;
    ensure_pas_card();
    pcm_reset();
    b.running = false;
    // Twice the size leaves room for the placement: for 8 KB it skips at most 8191 bytes of the 16
    // KB block.
    b.raw_block = static_cast<uint8_t*>(dosrt::farmalloc(2u * size_kb * 1024));
    if (!b.raw_block) return 5;
    b.dma_buffer = place_dma_buffer(pc::linear_of(b.raw_block), size_kb);
    if (b.dma_buffer.is_null() || !divisions_fit) return 4;
    if (!pcm_set_buffer(b.dma_buffer, size_kb, uint8_t(divisions))) return 4;
    uint8_t* base = pc::far_to_ptr<uint8_t>(b.dma_buffer);
    Division* previous = nullptr;
    // The list ends in null until the last node is linked back to the first, so a failed
    // allocation leaves a chain that buffering_close can still walk.
    for (uint16_t i = 0; i < divisions; ++i) {
        auto* d = static_cast<Division*>(dosrt::farmalloc(sizeof(Division)));
        if (!d) return 5;
        d->address = base + uint32_t(i) * b.division_size;
        d->size = b.division_size;
        d->next = nullptr;
        if (previous)
            previous->next = d;
        else
            b.division_ring = d;
        previous = d;
    }
    if (previous) previous->next = b.division_ring;
    // Kept driver values were tried by pcm_reset; one that was refused
    // would leave the card recording with no channel or handler behind it.
    if (channel != -1) {
        if (pcm_set_dma_channel(channel) != 0) return 6;
    } else if ((pas_card.dma_channel & 7) == 4) {
        // Channel 4 links the two DMA controllers and cannot serve a card.
        return 6;
    }
    if (line != -1) {
        if (pcm_set_irq(line) != 0) return 7;
    } else if (!pcm_hooked()) {
        return 7;
    }
    b.queue_head = 0;
    b.queue_tail = 0;
    b.queue_count = 0;
    b.fill_remaining = 0;
    b.full_divisions = 0;
    return 0;
}

int16_t buffering_set_format(uint32_t rate, int16_t stereo, int16_t compression, int16_t bits) {
    return pcm_set_format(rate, stereo, compression, bits) == 0 ? 0 : 2;
}

// Returns 2 when the queue is full, 1 when this call started the card, and 0 otherwise. A null
// buffer adds nothing but still starts a stopped card if buffers are waiting.
int16_t queue_record_buffer(uint8_t* buffer, uint32_t length,
                            void (*completion)(uint8_t*, uint32_t)) {
    PcmBuffering& b = buffering;
    if (buffer) {
        if (b.queue_count == 32) return 2;
        b.queue[b.queue_tail] = QueuedBuffer{buffer, length, completion};
        b.queue_tail = uint16_t((b.queue_tail + 1) % 32);
        b.queue_count = uint16_t(b.queue_count + 1);
    }
    if (!b.running && b.queue_count != 0) {
        b.read_division = first_division();
        b.full_divisions = 0;
        division_pass();
        return b.running ? 1 : 0;
    }
    return 0;
}

void division_interrupt() {
    PcmBuffering& b = buffering;
    b.full_divisions = int16_t(b.full_divisions + 1);
    // With 8 divisions, the eighth unread one means the card is returning to the oldest. The pass
    // below then drops the unread sound and restarts at the first division; queued buffers and a
    // part-filled one are kept.
    if (b.full_divisions >= int16_t(b.division_count)) {
        // The DMA is about to overwrite what was not read: start over.
        pcm_stop();
        b.running = false;
    }
    division_pass();
}

void buffering_stop() {
    PcmBuffering& b = buffering;
    if (!b.division_ring) return;
    // The card stops first, so no interrupt works on the queue while it is emptied. Unfinished
    // buffers are completed with length 0.
    pcm_stop();
    while (b.queue_count != 0) {
        QueuedBuffer q = b.queue[b.queue_head];
        if (q.completion) q.completion(q.address, 0);
        b.queue_head = uint16_t((b.queue_head + 1) % 32);
        b.queue_count = uint16_t(b.queue_count - 1);
    }
    b.running = false;
    b.queue_head = 0;
    b.queue_tail = 0;
    b.queue_count = 0;
    b.fill_remaining = 0;
    b.read_division = first_division();
    b.full_divisions = 0;
}

void buffering_close() {
    PcmBuffering& b = buffering;
    buffering_stop();
    pcm_unhook_irq();
    if (Division* first = b.division_ring) {
        Division* d = first;
        do {
            // The link is read before its node is freed. The walk ends at the first node, or at
            // null for a ring that was never closed.
            Division* next = d->next;
            dosrt::farfree(d);
            d = next;
        } while (d && d != first);
    }
    if (b.raw_block) dosrt::farfree(b.raw_block);
    b.division_ring = nullptr;
    b.read_division = nullptr;
    b.read_pointer = nullptr;
    b.fill_pointer = nullptr;
    b.raw_block = nullptr;
    b.dma_buffer = pc::FarPtr{};
    b.running = false;
    b.division_size = 0;
    b.full_divisions = 0;
}

// --- the back end as the rest of the program sees it -----------------------

void capture_start() {
    mixer_bind();
    mixer_capture_start();
    // Set before opening, so that capture_stop after a failed open still releases the buffers and
    // restores the mixer.
    capture_is_running = true;
    if (buffering_open(-1, -1, 8, 8) != 0) fatal_exit("Error trying to open PCM buffering.");
    if (buffering_set_format(uint32_t(settings.sample_rate), settings.stereo, 0, 16) != 0)
        fatal_exit("Error setting sample rate.");
    // The ring is reset and its block marked before queuing, because backend_block_armed takes the
    // block from ring.arm_index.
    reset_ring();
    mark_next_block_armed();
    backend_block_armed();
}

void capture_stop() {
    if (!capture_is_running) return;
    capture_is_running = false;
    buffering_close();
    mixer_capture_stop();
}

bool capture_running() {
    return capture_is_running;
}

void backend_block_armed() {
    // Two bytes per sample and channel: stereo 1 with 1024 points gives 2 * 1024 * 2 = 4096 bytes.
    uint32_t length = uint32_t(settings.stereo + 1) * uint32_t(settings.fft_length) * 2;
    queue_record_buffer(ring.block_data[ring.arm_index], length, ring_block_done);
}
