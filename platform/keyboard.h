// The BIOS keyboard: the key buffer behind INT 16h, fed first by the key
// script of a run, then by keys the host pushes (window, terminal). When
// every source is used up the keyboard is closed and a key read gives
// Escape, so that an unattended run ends by itself.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace pc {

// One step of a key script: a key (scan << 8 | character, as INT 16h
// returns it), held back until `wait_ms` milliseconds of the program's clock
// have passed since the previous key was read.
struct ScriptKey {
    uint16_t code = 0;
    uint32_t wait_ms = 0;
    bool operator==(const ScriptKey&) const = default;
};

// Parses the key script syntax of FREQTIDE_KEYS. On error returns nullopt
// and puts a message that names the fault in `error`.
std::optional<std::vector<ScriptKey>> parse_key_script(const std::string& text, std::string* error);

// BIOS key codes (scan << 8 | ascii) for the named keys.
namespace keys {
constexpr uint16_t kEnter = 0x1C0D, kEscape = 0x011B, kBackspace = 0x0E08, kTab = 0x0F09, kSpace = 0x3920;
constexpr uint16_t kUp = 0x4800, kDown = 0x5000, kLeft = 0x4B00, kRight = 0x4D00;
constexpr uint16_t kF1 = 0x3B00;  // F1..F10 are 0x3B00..0x4400
constexpr uint16_t kCtrlC = 0x2E03;
// The code of a plain character key as the BIOS delivers it.
uint16_t for_char(char c);
}  // namespace keys

class Keyboard : public Device {
public:
    explicit Keyboard(Machine& m);
    const char* name() const override { return "keyboard"; }
    void reset() override;

    void set_script(std::vector<ScriptKey> script);
    // A key from the host (window or terminal).
    void push_key(uint16_t code);
    // Host input sources that may still deliver keys (window open, terminal
    // or standard input not at its end). With none left and the script done,
    // the keyboard is closed.
    void set_host_sources_open(bool open);
    // Ctrl-Break: DOS runs INT 23h at the program's next DOS call.
    void ctrl_break();
    bool take_ctrl_break();  // for DOS: a break is pending (and is now taken)

    // INT 16h AH=01h: a key is waiting (closed keyboard: always).
    bool key_waiting();
    // INT 16h AH=00h: the next key; waits through the idle call.
    uint16_t read_key();
    bool closed() const;
    // When the script will next release a key (for the idle call).
    std::optional<Ticks> next_script_time() const;
};

}  // namespace pc
