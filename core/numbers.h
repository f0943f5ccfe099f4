// Reading numbers out of text the way the DOS C runtime's atol, atof and
// formatted input do: leading white space, an optional sign, then as many
// digits as there are. Nothing else (no "inf", "nan" or hexadecimal).
#pragma once

#include <cstdint>

// A decimal integer, kept to its low 32 bits. `end` (if not null) receives
// the first character after the number; `digits` whether any digit was read.
int32_t read_decimal(const char* text, const char** end = nullptr, bool* digits = nullptr);
// A decimal floating-point number: digits with an optional fraction and
// exponent. `digits` tells whether any mantissa digit was read.
double read_decimal_float(const char* text, const char** end = nullptr, bool* digits = nullptr);
// The white space of the C locale.
inline bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
