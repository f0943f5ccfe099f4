/*
 * Draws 8 x 16 characters and solid boxes straight into the banked frame buffer. draw_text works
 * out the bank and offset of each glyph row and switches through select_bank, while fill_rect
 * moves a WindowWalk over the box. Both take the line length from screen, so vbe_set_mode must
 * have succeeded first.
 */
#include "display/text.h"

#include "display/vesa.h"
#include "dos/pc.h"

namespace {

// The BIOS's 8 x 16 character set (INT 10h AX=1130h BH=06h, ES:BP).
const uint8_t* glyph_table() {
    pc::Regs r;
    r.ax = 0x1130;
    r.bx = 0x0600;
    pc::int86(0x10, r);
    return pc::far_to_ptr<const uint8_t>(pc::FarPtr{r.bp, r.es});
}

}  // namespace

void draw_text(uint16_t x, uint16_t y, uint16_t colour, const char* text) {
    const uint8_t* font = glyph_table();
    const uint8_t c = uint8_t(colour);
    const uint16_t bytes_per_line = screen.bytes_per_line;
    pc::VideoWindow window = window_base();
    for (const uint8_t* s = reinterpret_cast<const uint8_t*>(text); *s; ++s, x = uint16_t(x + 8)) {
        const uint8_t* glyph = font + 16 * *s;
        uint32_t offset = uint32_t(y) * bytes_per_line + x;
        int16_t row_bank = int16_t(offset >> 16);
        uint32_t row_address = offset & 0xFFFF;
        select_bank(row_bank);
        for (int row = 0;; ++row) {
            uint8_t bits = glyph[row];
            if (bits) {
                // The previous row's walk may have left the next bank mapped.
                select_bank(row_bank);
                uint32_t address = row_address;
                int16_t bank = row_bank;
                for (;;) {
                    // Clear bits store nothing, so whatever was on the screen shows through
                    // between the strokes.
                    if (bits & 0x80) window[address] = c;
                    bits = uint8_t(bits << 1);
                    if (!bits) break;
                    if (++address > 0xFFFF) {
                        address = 0;
                        select_bank(++bank);
                    }
                }
            }
            if (row == 15) break;
            row_address += bytes_per_line;
            if (row_address > 0xFFFF) {
                row_address -= 0x10000;
                select_bank(++row_bank);
            }
        }
    }
}

void fill_rect(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2, uint16_t colour) {
    if (x2 < x1) {
        uint16_t t = x1;
        x1 = x2;
        x2 = t;
    }
    if (y2 < y1) {
        uint16_t t = y1;
        y1 = y2;
        y2 = t;
    }
    const uint8_t c = uint8_t(colour);
    const uint32_t width = uint32_t(x2 - x1) + 1;
    const uint32_t height = uint32_t(y2 - y1) + 1;
    const uint32_t skip = uint32_t(screen.bytes_per_line) - width;  // callers keep within a line
    WindowWalk walk(uint32_t(y1) * screen.bytes_per_line + x1);
    pc::VideoWindow window = window_base();
    for (uint32_t row = 0; row < height; ++row) {
        uint32_t left = width;
        while (left) {
            // A fill stops at the window's end; step then maps the next bank and restarts at
            // address 0.
            uint32_t run = 0x10000u - walk.address();
            if (run > left) run = left;
            window.fill(walk.address(), c, run);
            left -= run;
            walk.step(int32_t(run));
        }
        walk.step(int32_t(skip));
    }
    // The walk has moved the window without updating this number; left stale, it could make
    // select_bank skip a needed move.
    screen.current_bank = 255;
}
