// The card's PCM hardware for recording: DMA channel and interrupt line,
// the vector hook, the sample-clock divisor, the 8237 in auto-initialize
// mode over one circular buffer, one interrupt per buffer division.
#pragma once

#include <cstdint>

#include "dos/types.h"

enum class TransferState : int16_t { idle, recording };

struct PcmEngine {
    volatile TransferState transfer_state;
    uint8_t owned_interrupt_bits;
    bool word_controller;  // channels 5..7
    uint8_t channel_in_controller;
    uint8_t page_port, address_port;
    uint8_t pic_mask_bit;
    pc::FarPtr old_vector;
    void (*interrupt_callback)();
    pc::FarPtr buffer_address;
    uint8_t buffer_page;
    uint16_t buffer_low;
    uint16_t buffer_last;
    uint8_t divisions;
    uint8_t sample_size_code;  // 0 = 8 bits, 1 = 12 bits, 2 = 16 bits
    bool mono;
    uint32_t effective_rate;
    uint8_t dma_mode;
    volatile int8_t reentry;
};
extern PcmEngine pcm;

int16_t pcm_reset();
int16_t pcm_set_dma_channel(int16_t channel);
int16_t pcm_set_irq(int16_t line);
void pcm_unhook_irq();
// Non-null when accepted.
void* pcm_set_buffer(pc::FarPtr buffer, uint16_t size_kb, uint8_t divisions);
int16_t pcm_set_format(uint32_t rate, int16_t stereo, int16_t compression, int16_t bits);
void pcm_set_interrupt_callback(void (*callback)());
int16_t pcm_start_record();
void pcm_stop();
// Whether the handler is in the vector table (tests).
bool pcm_hooked();
