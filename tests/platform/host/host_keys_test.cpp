// The one table from host keys to BIOS codes, against the IBM PC's scan
// codes written out by hand.
#include "platform/host/host_keys.h"

#include <gtest/gtest.h>

namespace {

using host::HostKey;
using host::KeyModifiers;

// Each code holds the scan code in its high byte and the ASCII character in its low byte: Enter is
// 0x1C with 0x0D. Keys with no character, such as the arrows, have a zero low byte.
TEST(HostKeys, NamedKeysGiveTheirBiosCodes) {
    struct Case {
        HostKey key;
        KeyModifiers mods;
        uint16_t code;
        // Needed beside the code because Break gives code 0 with or without Ctrl; this flag alone
        // tells the two presses apart.
        bool ctrl_break;
    };
    const Case cases[] = {
        {HostKey::Enter, {}, 0x1C0D, false},
        {HostKey::Escape, {}, 0x011B, false},
        {HostKey::Backspace, {}, 0x0E08, false},
        {HostKey::Tab, {}, 0x0F09, false},
        {HostKey::Tab, {.shift = true}, 0x0F00, false},
        {HostKey::Tab, {.ctrl = true}, 0x0F09, false},
        {HostKey::Up, {}, 0x4800, false},
        {HostKey::Down, {}, 0x5000, false},
        {HostKey::Left, {}, 0x4B00, false},
        {HostKey::Right, {}, 0x4D00, false},
        {HostKey::Home, {}, 0x4700, false},
        {HostKey::End, {}, 0x4F00, false},
        {HostKey::PageUp, {}, 0x4900, false},
        {HostKey::PageDown, {}, 0x5100, false},
        {HostKey::Insert, {}, 0x5200, false},
        {HostKey::Delete, {.shift = true}, 0x5300, false},
        {HostKey::F1, {}, 0x3B00, false},
        {HostKey::F10, {.alt = true}, 0x4400, false},
        {HostKey::Break, {.ctrl = true}, 0, true},
        {HostKey::Break, {}, 0, false},
        {HostKey::NoKey, {.ctrl = true}, 0, false},
    };
    for (const Case& c : cases) {
        const host::KeyMeaning p = host::press_for(c.key, c.mods);
        // The key's number names the failing row, since EXPECT lets the loop run on through the
        // rest.
        EXPECT_EQ(p.code, c.code) << int(c.key);
        EXPECT_EQ(p.ctrl_break, c.ctrl_break) << int(c.key);
    }
}

TEST(HostKeys, FunctionKeysByNumberAndControlLetters) {
    EXPECT_EQ(host::function_key(1), HostKey::F1);
    EXPECT_EQ(host::function_key(6), HostKey::F6);
    // Scan codes run on from F1 at 0x3B, so F6 is 0x3B + 5 = 0x40.
    EXPECT_EQ(host::press_for(host::function_key(6), {}).code, 0x4000);
    // 0 and 11 lie just outside the range 1 to 10 and give NoKey, which press_for turns into code
    // 0.
    EXPECT_EQ(host::function_key(0), HostKey::NoKey);
    EXPECT_EQ(host::function_key(11), HostKey::NoKey);
    // C is the third letter, hence the low byte 3; 0x2E is its key's scan code, and case makes no
    // difference.
    EXPECT_EQ(host::control_letter_code('c'), 0x2E03);
    EXPECT_EQ(host::control_letter_code('C'), 0x2E03);
    EXPECT_EQ(host::control_letter_code('a'), 0x1E01);
    // Ctrl-H and Ctrl-M are letters here, not Backspace and Enter.
    EXPECT_EQ(host::control_letter_code('h'), 0x2308);
    // The low byte 0x0D equals Enter's, so only the scan code, 0x32 against 0x1C, separates them.
    EXPECT_EQ(host::control_letter_code('m'), 0x320D);
    EXPECT_EQ(host::control_letter_code('1'), 0);
    // '[' directly follows 'Z' in ASCII, so this checks the upper edge of the letter range.
    EXPECT_EQ(host::control_letter_code('['), 0);
}

}  // namespace
