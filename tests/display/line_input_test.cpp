// The graphics-mode line editor driven through the keyboard's key script:
// what ends up in the buffer and what stays on the screen.
#include "display/line_input.h"

#include <gtest/gtest.h>

#include <cstring>

#include "display/display_fixture.h"

namespace {

using display_test::DisplayPc;
using display_test::text_pixels;

// Runs the line editor on scripted keys and checks both of its results, the text in the buffer and
// the pixels left on the screen. Each case gets a new PC in graphics mode, so no keys, pixels or
// globals carry over from the one before. The offered text goes into the buffer before the call,
// since the editor starts from what it finds there.
struct LineCase {
    const char* name;
    const char* keys;
    // The size includes the terminating zero, so 6 leaves room for five characters.
    int16_t size;
    const char* initial;
    const char* answer;
    const char* shown;  // the field afterwards, cursor included
};

TEST(ReadLine, TakesTheAcceptedKeysAndShowsThem) {
    // Typed letters are upper-cased, offered text is left as it is. In the Backspace case with
    // size 6 the first 6 is refused at 12345, Backspace leaves 1234, the next 6 fits and the 7 is
    // refused, giving 12346. Escape empties the buffer but not the field.
    const LineCase cases[] = {
        {"file name", "test.gif{Enter}", 20, "", "TEST.GIF", "TEST.GIF_"},
        {"blank refused", "my file{Enter}", 20, "", "MYFILE", "MYFILE_"},
        {"path characters", "a\\b:c.9{Enter}", 20, "", "A\\B:C.9", "A\\B:C.9_"},
        {"other characters refused", "-_/*,;'{Tab}{Space}x{Ctrl-C}{Enter}", 20, "", "X", "X_"},
        {"size limit", "123456{Enter}", 6, "", "12345", "12345_"},
        {"taken again after Backspace", "123456{Backspace}67{Enter}", 6, "", "12346", "12346_"},
        {"Backspace on an empty field", "{Backspace}{Backspace}{Enter}", 20, "", "", "_"},
        {"Backspace then more", "abc{Backspace}{Backspace}d{Enter}", 20, "", "AD", "AD_"},
        {"Escape keeps the text on the screen", "abc{Esc}", 20, "", "", "ABC_"},
        {"Escape with a name offered", "{Esc}", 20, "FREQTIDE.INI", "", "FREQTIDE.INI_"},
        {"name offered", "{Enter}", 20, "FREQTIDE.INI", "FREQTIDE.INI", "FREQTIDE.INI_"},
        {"offered name erased from the right",
         "{Backspace}{Backspace}{Backspace}{Backspace}x{Enter}", 20, "FREQTIDE.INI", "FREQTIDEX",
         "FREQTIDEX_"},
        {"offered text is not upper-cased", "{Enter}", 20, "my.ini", "my.ini", "my.ini_"},
        {"extended keys ignored", "ab{Left}{Right}{Up}{Down}{F1}{F10}c{Enter}", 20, "", "ABC",
         "ABC_"},
        {"rate entry", "44100{Enter}", 6, "", "44100", "44100_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayPc pc;
        pc.graphics();
        pc.set_keys(c.keys);
        char buffer[32] = {};
        std::strcpy(buffer, c.initial);
        constexpr uint16_t x = 476, y = 65;
        EXPECT_EQ(pc.call([&] { read_line(buffer, c.size, x, y); }), std::nullopt);
        EXPECT_STREQ(buffer, c.answer);
        // The whole screen is compared, so an old cursor or an erased character that is still
        // visible fails the case too.
        EXPECT_EQ(pc.lit(0, 0, 799, 599), text_pixels(pc.font(), x, y, c.shown));
    }
}

}  // namespace
