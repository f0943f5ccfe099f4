/*
 * Turns a host key with its modifiers into a key code or a break, special cases first and then a
 * table; no state is kept between calls.
 */
#include "platform/host/host_keys.h"

#include <cctype>

#include "platform/keyboard.h"

namespace host {

namespace {

struct KeyCode {
    HostKey key;
    uint16_t code;
};

constexpr KeyCode kCodes[] = {
    {HostKey::Enter, pc::keys::kEnter},
    {HostKey::Escape, pc::keys::kEscape},
    {HostKey::Backspace, pc::keys::kBackspace},
    {HostKey::Tab, pc::keys::kTab},
    {HostKey::Up, pc::keys::kUp},
    {HostKey::Down, pc::keys::kDown},
    {HostKey::Left, pc::keys::kLeft},
    {HostKey::Right, pc::keys::kRight},
    {HostKey::Home, pc::keys::kHome},
    {HostKey::End, pc::keys::kEnd},
    {HostKey::PageUp, pc::keys::kPageUp},
    {HostKey::PageDown, pc::keys::kPageDown},
    {HostKey::Insert, pc::keys::kInsert},
    {HostKey::Delete, pc::keys::kDelete},
};

constexpr int kFunctionKeys = 10;

}  // namespace

HostKey function_key(int n) {
    if (n < 1 || n > kFunctionKeys) return HostKey::NoKey;
    // Relies on F1 to F10 being consecutive in HostKey: n = 3 gives F1 + 2, which is F3.
    return HostKey(int(HostKey::F1) + n - 1);
}

KeyMeaning press_for(HostKey key, KeyModifiers mods) {
    if (key == HostKey::Break) return KeyMeaning{0, mods.ctrl};
    // Has to come before the table search, which would match Tab and drop the shift.
    if (key == HostKey::Tab && mods.shift) return KeyMeaning{pc::keys::kShiftTab, false};
    if (key >= HostKey::F1 && key <= HostKey::F10)
        return KeyMeaning{pc::keys::function_key(int(key) - int(HostKey::F1) + 1), false};
    for (const KeyCode& k : kCodes)
        if (k.key == key) return KeyMeaning{k.code, false};
    return KeyMeaning{};
}

uint16_t control_letter_code(char letter) {
    // The cast keeps a negative char out of tolower, where it would be undefined.
    const char lower = char(std::tolower(static_cast<unsigned char>(letter)));
    if (lower < 'a' || lower > 'z') return 0;
    // The scan code stays in the high byte; the letter's low five bits go below: 'z' is 0x7A,
    // giving 0x1A.
    return uint16_t((pc::keys::for_char(lower) & 0xFF00) | (lower & 0x1F));
}

}  // namespace host
