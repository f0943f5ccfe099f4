/*
 * Copies outside text into messages byte by byte, writing the bytes it will not pass through as
 * \xHH. A refused value has high bytes escaped as well as controls; a whole message keeps them, so
 * UTF-8 in it survives.
 */
#include "platform/message_text.h"

namespace pc {

namespace {

void append_escaped(std::string& out, unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

}  // namespace

std::string shown_value(std::string_view value) {
    const bool cut = value.size() > kShownValueChars;
    // The cut counts input bytes, so an escaped byte still makes four characters.
    if (cut) value = value.substr(0, kShownValueChars);
    std::string out;
    out.reserve(value.size() + 3);
    for (unsigned char c : value) {
        if (is_control(c) || c >= 0x80)
            append_escaped(out, c);
        else
            out += char(c);
    }
    if (cut) out += "\u2026";
    return out;
}

std::string one_line(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (unsigned char c : message) {
        if (is_control(c))
            append_escaped(out, c);
        else
            out += char(c);
    }
    return out;
}

}  // namespace pc
