// The graphics screen: VBE detection, the saved text-mode state, mode
// 0x103 and banked access to its frame buffer through the A000h window.
#pragma once

#include <cstdint>

#include "dos/pc.h"
#include "dos/types.h"

struct BankedScreen {
    uint16_t bytes_per_line;
    int16_t bank_step;        // window positions per 64 KB bank
    pc::FarPtr window_entry;  // WinFuncPtr
    int16_t current_bank;     // 255: no bank known to be mapped
};
extern BankedScreen screen;

struct SavedVideoState {
    uint16_t state_size;
    uint8_t* state_buffer;
    uint16_t saved_mode;
};
extern SavedVideoState saved_video_state;

int16_t vbe_detect();
void vbe_save_state();
int16_t vbe_set_mode(uint16_t mode);
void vbe_restore_state();
// Whether the graphics mode is on (set_mode succeeded, restore not yet run),
// so that an ending on error knows what to put back.
bool vbe_mode_active();
void map_bank(int16_t bank);
void select_bank(int16_t bank);
void clear_screen();
void put_pixel(uint16_t x, uint16_t y, uint16_t colour);
uint16_t get_pixel(uint16_t x, uint16_t y);
// The 64 KB window at A000:0000.
pc::VideoWindow window_base();
