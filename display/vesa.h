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

// A place in video memory reached through the window: the bank mapped and
// the address inside it. It is the one place that steps the bank: a step
// past either edge of the window moves the window one bank on, so a run of
// stores lands where stores one at a time would, with the same window moves
// in the same order. Walks go round select_bank, so a caller that is done
// with one sets screen.current_bank to 255.
class WindowWalk {
  public:
    // Maps the bank of `offset` (a byte offset into video memory).
    explicit WindowWalk(uint32_t offset)
        : bank_(int16_t(offset >> 16)), address_(int32_t(offset & 0xFFFF)) {
        map_bank(bank_);
    }
    uint16_t address() const { return uint16_t(address_); }

    // Moves the address by `bytes`, at most one bank either way.
    void step(int32_t bytes) {
        address_ += bytes;
        if (address_ < 0) {
            address_ += 0x10000;
            map_bank(--bank_);
        } else if (address_ > 0xFFFF) {
            address_ -= 0x10000;
            map_bank(++bank_);
        }
    }
    // Stores colour[0 .. count) up the screen column from here, one line
    // apart; the walk ends a line above the last store.
    void store_up(const uint8_t* colour, int count);
    // `rows` stores of one colour up the column.
    void fill_up(uint8_t colour, int rows);

  private:
    // Stores the column still takes in this bank, of `left`: at address,
    // address - line, ... while the address is not negative.
    int rows_in_bank(int left) const;

    int16_t bank_;
    int32_t address_;
};
