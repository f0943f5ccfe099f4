/*
 * Runs the VESA BIOS side of the display and the pixel access built on it. vbe_save_state has to
 * come before vbe_set_mode, because vbe_restore_state puts back what it stored in
 * saved_video_state. vbe_set_mode fills screen, whose line length, bank step and window routine
 * the drawing code depends on. Single pixels go through select_bank, which skips redundant moves,
 * while WindowWalk calls map_bank directly for long runs.
 */
#include "display/vesa.h"

#include "display/layout.h"
#include "dos/dosrt.h"
#include "dos/pc.h"
#include "dos/program_data.h"

// 255 matches no bank of an 800 x 600 screen, so the first select_bank really moves the window.
PROGRAM_STATE BankedScreen screen = {0, 0, {}, 255};
PROGRAM_STATE SavedVideoState saved_video_state = {0, nullptr, 0};

namespace {

constexpr uint16_t kVbeOk = 0x004F;
constexpr uint16_t kStateMask = 0x000F;  // hardware, BIOS data, DAC, registers
constexpr size_t kVbeBlockSize = 256;

PROGRAM_STATE bool mode_active = false;

// The BIOS fills its answer blocks through ES:DI, so they must lie in
// conventional memory: a near-heap block of the data segment.
uint8_t* vbe_block() {
    // Zeroed memory means a granularity the BIOS leaves unwritten reads as 0, which vbe_set_mode
    // rejects.
    return static_cast<uint8_t*>(dosrt::calloc(1, kVbeBlockSize));
}

void point_es_di(pc::Regs& r, const void* block) {
    pc::FarPtr p = dosrt::far_address(block);
    r.es = p.segment;
    r.di = p.offset;
}

void point_es_bx(pc::Regs& r, const void* block) {
    pc::FarPtr p = dosrt::far_address(block);
    r.es = p.segment;
    r.bx = p.offset;
}

uint16_t word_at(const uint8_t* block, int offset) {
    return uint16_t(block[offset] | (block[offset + 1] << 8));
}

[[noreturn]] void fail(const char* message) {
    dosrt::printf("%s\n", message);
    dosrt::exit(1);
}

}  // namespace

int16_t vbe_detect() {
    uint8_t* block = vbe_block();
    if (!block) return 1;  // no way to ask the BIOS
    pc::Regs r;
    r.ax = 0x4F00;
    point_es_di(r, block);
    pc::int86(0x10, r);
    int16_t result = 0;
    if (r.ax != kVbeOk) {
        result = 1;
    } else if (word_at(block, 0) != 0x4556 || word_at(block, 2) != 0x4153) {
        // The block does not begin with "VESA": as little-endian words, "VE" reads 0x4556 and "SA"
        // 0x4153.
        result = 2;
    }
    dosrt::free(block);
    return result;
}

void vbe_save_state() {
    pc::Regs r;
    r.ax = 0x4F04;
    // DL 0 asks only for the buffer size, returned in BX as 64-byte blocks; DL 1 below does the
    // saving.
    r.dx = 0x0000;
    r.cx = kStateMask;
    pc::int86(0x10, r);
    if (r.ax != kVbeOk) fail("VESA function 0x04 failed");

    // A block count beyond what 16 bits of bytes hold cannot be allocated.
    uint32_t size = uint32_t(r.bx) * 64;
    // 1023 blocks make 65472 bytes and still fit; 1024 make 65536, one more than state_size can
    // hold.
    uint8_t* buffer = size <= 0xFFFF ? static_cast<uint8_t*>(dosrt::malloc(size)) : nullptr;
    if (!buffer) fail("Out of memory");
    saved_video_state.state_size = uint16_t(size);
    saved_video_state.state_buffer = buffer;

    r = pc::Regs{};
    r.ax = 0x4F04;
    r.dx = 0x0001;
    r.cx = kStateMask;
    point_es_bx(r, buffer);
    pc::int86(0x10, r);
    if (r.ax != kVbeOk) fail("VESA function 0x04 failed");

    r = pc::Regs{};
    r.ax = 0x4F03;
    pc::int86(0x10, r);
    if (r.ax != kVbeOk) fail("VESA function 0x03 failed");
    saved_video_state.saved_mode = r.bx;
}

int16_t vbe_set_mode(uint16_t mode) {
    uint8_t* block = vbe_block();
    if (!block) return 3;
    pc::Regs r;
    r.ax = 0x4F01;
    r.cx = mode;
    point_es_di(r, block);
    pc::int86(0x10, r);
    uint16_t granularity = word_at(block, 4);
    pc::FarPtr entry{word_at(block, 12), word_at(block, 14)};
    uint16_t bytes_per_line = word_at(block, 16);
    dosrt::free(block);
    if (r.ax != kVbeOk) return 3;
    // The bank arithmetic needs a whole number of window positions per
    // 64 KB bank; any other granularity makes the mode unusable.
    if (granularity == 0 || granularity > 64 || 64 % granularity != 0) return 3;

    r = pc::Regs{};
    r.ax = 0x4F02;
    r.bx = mode;
    pc::int86(0x10, r);
    if (r.ax != kVbeOk) return 4;

    // screen changes only after the BIOS has accepted the mode, so a failed call leaves it as it
    // was.
    screen.window_entry = entry;
    screen.bytes_per_line = bytes_per_line;
    // A granularity of 4 KB gives 16 positions per bank, 64 KB gives 1.
    screen.bank_step = int16_t(64 / granularity);
    mode_active = true;
    return 0;
}

void vbe_restore_state() {
    // Cleared before the BIOS calls, so an exit through fail below already finds the mode marked
    // as off.
    mode_active = false;
    pc::Regs r;
    if (saved_video_state.state_buffer) {
        r.ax = 0x4F04;
        r.dx = 0x0002;
        r.cx = kStateMask;
        point_es_bx(r, saved_video_state.state_buffer);
        pc::int86(0x10, r);
        if (r.ax != kVbeOk) fail("VESA function 0x04 failed");
    }
    r = pc::Regs{};
    r.ax = 0x4F02;
    r.bx = saved_video_state.saved_mode;
    pc::int86(0x10, r);
    if (r.ax != kVbeOk) fail("VESA function 0x02 failed");
}

bool vbe_mode_active() {
    return mode_active;
}

// Calls the BIOS window routine directly rather than through INT 10h. It leaves
// screen.current_bank alone, so select_bank records the bank itself.
void map_bank(int16_t bank) {
    pc::Regs r;
    r.bx = 0x0000;  // BH 0: set the position; BL 0: window A
    r.dx = uint16_t(bank * screen.bank_step);
    pc::call_far(screen.window_entry, r);
}

void select_bank(int16_t bank) {
    if (bank == screen.current_bank) return;
    screen.current_bank = bank;
    map_bank(bank);
}

// With 800-byte lines the 480000 bytes are seven full banks and 21248 bytes in an eighth; the last
// loop clears up to three bytes left over from the 32-bit stores.
void clear_screen() {
    uint32_t remaining = uint32_t(screen.bytes_per_line) * 600;
    WindowWalk walk(0);
    pc::VideoWindow window = window_base();
    while (remaining >= 0x10000) {
        for (uint32_t i = 0; i < 0x10000 / 4; ++i) window.store32(uint16_t(4 * i), 0);
        remaining -= 0x10000;
        walk.step(0x10000);
    }
    for (uint32_t i = 0; i < remaining / 4; ++i) window.store32(uint16_t(4 * i), 0);
    for (uint32_t i = remaining & ~3u; i < remaining; ++i) window[i] = 0;
}

void put_pixel(uint16_t x, uint16_t y, uint16_t colour) {
    uint32_t offset = uint32_t(y) * screen.bytes_per_line + x;
    select_bank(int16_t(offset >> 16));
    window_base()[offset & 0xFFFF] = uint8_t(colour);
}

uint16_t get_pixel(uint16_t x, uint16_t y) {
    uint32_t offset = uint32_t(y) * screen.bytes_per_line + x;
    select_bank(int16_t(offset >> 16));
    return window_base()[offset & 0xFFFF];
}

pc::VideoWindow window_base() {
    return pc::video_window();
}

// From address 1700 with 800-byte lines, three stores fit: 1700, 900 and 100. A line length of 0
// returns left, avoiding a division by zero.
int WindowWalk::rows_in_bank(int left) const {
    const int32_t line = screen.bytes_per_line;
    const int rows = line > 0 ? int(address_ / line) + 1 : left;
    return rows < left ? rows : left;
}

// Between two window moves the stores are a plain loop.
void WindowWalk::store_up(const uint8_t* colour, int count) {
    const int32_t line = screen.bytes_per_line;
    pc::VideoWindow window = window_base();
    for (int k = 0; k < count;) {
        const int rows = rows_in_bank(count - k);
        for (int i = 0; i < rows; ++i) window[uint32_t(address_ - i * line)] = colour[k + i];
        k += rows;
        // When the bank runs out, this goes below zero by at most one line, so one window move is
        // enough: 1700 - 2400 is -700, which becomes 64836 in the bank before.
        step(-rows * line);
    }
}

void WindowWalk::fill_up(uint8_t colour, int rows) {
    const int32_t line = screen.bytes_per_line;
    pc::VideoWindow window = window_base();
    while (rows > 0) {
        const int run = rows_in_bank(rows);
        for (int i = 0; i < run; ++i) window[uint32_t(address_ - i * line)] = colour;
        rows -= run;
        step(-run * line);
    }
}
