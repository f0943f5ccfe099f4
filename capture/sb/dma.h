// The 8237 side of Sound Blaster capture: programming and masking channels
// 0-3, the error codes and their messages, and placing the capture blocks
// so that no transfer crosses a 64 KB physical page.
#pragma once

#include <cstdint>

#include "dos/types.h"

// Error code of the last dma_setup or dma_reset_channel; 0 = no error.
extern int16_t dma_error;

constexpr int16_t kDmaErrorBoundary = 2;
constexpr int16_t kDmaErrorChannel = 12;

// The messages of the error codes 0..12 (the numbering of the Virtual DMA
// Services); any other code gives "".
const char* dma_error_message(int16_t code);

// Programs channel `channel` for `count` + 1 bytes at `buffer` (direction 0:
// the device writes to memory, otherwise it reads) and unmasks it. Returns
// 0, or -1 with dma_error set.
int16_t dma_setup(uint16_t channel, pc::FarPtr buffer, uint16_t count, int16_t direction);
// Masks the channel. Returns 0, or -1 with dma_error set.
int16_t dma_reset_channel(uint16_t channel);

// The start to use for a block at `offset` in the data segment, so that
// `length` bytes from it stay inside one 64 KB page: the block itself, or
// the next page boundary (after a message and a key; Esc ends the program).
uint16_t place_block(uint16_t offset, uint16_t length);
