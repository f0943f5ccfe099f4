/*
 * Lets the user edit a short text in place on the graphics screen, starting from what the buffer
 * already holds. Keys are folded to capitals before they are checked, and extended keys get codes
 * from 256 up so that they match nothing. Enter keeps the text.
 */
#include "display/line_input.h"

#include "display/text.h"
#include "dos/dosrt.h"

namespace {

constexpr int kEnter = 13;
constexpr int kEscape = 27;
constexpr int kBackspace = 8;

bool accepted(int key) {
    return (key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z') || key == '.' || key == '\\' ||
           key == ':';
}

// One key: a character code, or 256 + the scan code of an extended key.
int read_key() {
    int key = dosrt::getch();
    if (key == 0) key = 256 + dosrt::getch();
    return key;
}

}  // namespace

void read_line(char* buffer, int16_t size, uint16_t x, uint16_t y) {
    // The buffer must arrive terminated, with its text shorter than size.
    int n = 0;
    while (buffer[n]) ++n;
    draw_text(x, y, 1, buffer);
    uint16_t cx = uint16_t(x + 8 * n);
    draw_text(cx, y, 1, "_");
    for (;;) {
        int key = read_key();
        if (key == kEnter) break;
        if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
        if (key == kBackspace) {
            if (n > 0) {
                --n;
                cx = uint16_t(cx - 8);
                // Sixteen pixels cover both the removed character and the old cursor to its right.
                fill_rect(cx, y, uint16_t(cx + 15), uint16_t(y + 15), 0);
                draw_text(cx, y, 1, "_");
            }
        } else if (key == kEscape) {
            // Escape returns an empty text, which save_state_file takes as a cancel.
            n = 0;
            break;
        } else if (n < size - 1 && accepted(key)) {
            fill_rect(cx, y, uint16_t(cx + 7), uint16_t(y + 15), 0);
            buffer[n] = char(key);
            const char shown[3] = {char(key), '_', 0};
            draw_text(cx, y, 1, shown);
            ++n;
            cx = uint16_t(cx + 8);
        }
    }
    buffer[n] = 0;
}
