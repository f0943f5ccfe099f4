// The calls into the card's resident sound driver: the multiplex interrupt
// 2Fh with AH = BCh.
#pragma once

#include <cstdint>

#include "dos/types.h"

// Presence: BX XOR CX XOR DX = 0x4D56 after AX = BC00h, BX = 3F3Fh.
bool driver_present();
// The driver's register shadow table, or a null pointer when it has none.
pc::FarPtr driver_shadow_table();
// The driver's far function table and its number of entries.
pc::FarPtr driver_function_table(uint16_t* entries);
// The DMA channel and interrupt line the card is set to.
void driver_dma_and_irq(uint8_t* dma_channel, uint8_t* irq);
