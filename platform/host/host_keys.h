// The one table from a host's keys to the BIOS key codes the PC gets. Each
// host (the window, the terminal, the page) names its keys its own way and
// turns them into a HostKey; what the PC then sees is decided here, once.
#pragma once

#include <cstdint>

namespace host {

enum class HostKey : uint8_t {
    NoKey,
    Enter,
    Escape,
    Backspace,
    Tab,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    // Ctrl and Pause or Cancel: a break, no key.
    Break,
};

// F1..F10 by number; NoKey outside 1..10.
HostKey function_key(int n);

struct KeyModifiers {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
};

// What a host's key press means to the PC: a key code for the BIOS buffer,
// a Ctrl-Break, or nothing.
struct KeyMeaning {
    uint16_t code = 0;
    bool ctrl_break = false;
};

// A named key with its modifiers. Shift-Tab is the Tab key's scan code
// without a character; a Break without Ctrl is nothing.
KeyMeaning press_for(HostKey key, KeyModifiers mods);

// Ctrl and a letter (either case): the control character with the letter's
// scan code (Ctrl-C is 0x2E03). 0 for anything but a letter. Hosts that
// report such presses as keys, not as text, take them from here.
uint16_t control_letter_code(char letter);

}  // namespace host
