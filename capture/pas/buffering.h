// The capture engine: the card's circular DMA buffer of 8 divisions copied,
// division by division at interrupt time, into the queued capture blocks.
#pragma once

#include <cstdint>

#include "dos/types.h"

struct Division {
    uint8_t* address;
    uint16_t size;
    Division* next;
};

struct QueuedBuffer {
    uint8_t* address;
    uint32_t length;
    void (*completion)(uint8_t* address, uint32_t length);
};

struct PcmBuffering {
    uint16_t division_count;
    uint16_t division_size;
    uint8_t* raw_block;
    pc::FarPtr dma_buffer;
    Division* division_ring;
    Division* volatile read_division;
    uint8_t* volatile read_pointer;
    volatile uint16_t read_remaining;
    volatile int16_t full_divisions;
    volatile bool running;
    QueuedBuffer queue[32];
    volatile uint16_t queue_head, queue_tail, queue_count;
    uint8_t* volatile fill_pointer;
    volatile uint32_t fill_remaining;
};
extern PcmBuffering buffering;

int16_t buffering_open(int16_t channel, int16_t line, uint16_t size_kb, uint16_t divisions);
int16_t buffering_set_format(uint32_t rate, int16_t stereo, int16_t compression, int16_t bits);
int16_t queue_record_buffer(uint8_t* buffer, uint32_t length,
                            void (*completion)(uint8_t*, uint32_t));
void buffering_stop();
void buffering_close();
void division_interrupt();
// Where a DMA buffer of `size_kb` goes inside a block at `linear`: a
// normalized far pointer, or a null one when it cannot be placed.
pc::FarPtr place_dma_buffer(uint32_t linear, uint16_t size_kb);
