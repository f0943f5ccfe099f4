// Text from outside as messages show it.
#include "platform/message_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MessageText, ValuesAreCutAndEscaped) {
    const std::string ellipsis = "\u2026";
    const struct {
        std::string value;
        std::string shown;
    } cases[] = {
        {"A220 I5 D1", "A220 I5 D1"},
        {"", ""},
        // Printable ASCII stays, the backslash and the quote too.
        {"a\\b\"c ~", "a\\b\"c ~"},
        {std::string("\x1b[2J\n\r\t\x7f", 8), "\\x1B[2J\\x0A\\x0D\\x09\\x7F"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x80\xe9\xff", "\\x80\\xE9\\xFF"},
        // UTF-8 is bytes outside printable ASCII too.
        {"caf\xc3\xa9", "caf\\xC3\\xA9"},
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(201, 'x'), std::string(200, 'x') + ellipsis},
        {std::string(100000, 'y'), std::string(200, 'y') + ellipsis},
        // The cut counts the value's own bytes, before the escapes.
        {std::string(199, 'z') + "\xff\xff", std::string(199, 'z') + "\\xFF" + ellipsis},
    };
    for (const auto& c : cases) EXPECT_EQ(pc::shown_value(c.value), c.shown) << c.value.size();
}

TEST(MessageText, OneLineEscapesOnlyControls) {
    EXPECT_EQ(pc::one_line("Mikrofon \xe2\x80\x93 USB"), "Mikrofon \xe2\x80\x93 USB");
    EXPECT_EQ(pc::one_line("two\nlines\r\x1b"), "two\\x0Alines\\x0D\\x1B");
    const std::string long_text(5000, 'w');
    EXPECT_EQ(pc::one_line(long_text), long_text);
}

}  // namespace
