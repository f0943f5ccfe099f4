/*
 * Reads a decimal integer or floating-point number from the front of a string, skipping leading
 * blanks and stopping at the first character that does not fit. Without digits both readers return
 * 0 and set end to the start of the text, blanks included, so a caller can tell "0" from no
 * number.
 */
#include "core/numbers.h"

#include <cstdlib>
#include <string>

int32_t read_decimal(const char* text, const char** end, bool* digits) {
    const char* s = text;
    while (is_blank(*s)) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    // Unsigned arithmetic wraps where signed overflow would be undefined: 4294967297 comes back as
    // 1.
    uint32_t value = 0;
    const char* first_digit = s;
    while (*s >= '0' && *s <= '9') value = value * 10u + uint32_t(*s++ - '0');
    const bool any = s != first_digit;
    if (digits) *digits = any;
    if (end) *end = any ? s : text;
    if (negative) value = 0u - value;
    return int32_t(value);
}

double read_decimal_float(const char* text, const char** end, bool* digits) {
    const char* s = text;
    while (is_blank(*s)) ++s;
    const char* start = s;
    if (*s == '+' || *s == '-') ++s;
    int mantissa_digits = 0;
    while (*s >= '0' && *s <= '9') ++s, ++mantissa_digits;
    if (*s == '.') {
        ++s;
        while (*s >= '0' && *s <= '9') ++s, ++mantissa_digits;
    }
    if (mantissa_digits == 0) {
        if (digits) *digits = false;
        if (end) *end = text;
        return 0.0;
    }
    // An exponent counts only when at least one digit follows it.
    if (*s == 'e' || *s == 'E') {
        // A separate pointer looks ahead, so for "5e+" s stays on the 'e' and the value is 5.
        const char* e = s + 1;
        if (*e == '+' || *e == '-') ++e;
        if (*e >= '0' && *e <= '9') {
            while (*e >= '0' && *e <= '9') ++e;
            s = e;
        }
    }
    // Convert just the accepted characters: strtod alone would also take
    // hexadecimal ("0x10") and the like.
    const std::string accepted(start, size_t(s - start));
    const double value = std::strtod(accepted.c_str(), nullptr);
    if (digits) *digits = true;
    if (end) *end = s;
    return value;
}
