#include "capture/sb/blaster.h"

#include <cstring>

#include "dos/program_data.h"

PROGRAM_STATE BlasterSettings sb_config = {0x220, 1, 5};

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex digits that follow at once; none give 0. Kept to 16 bits.
uint16_t read_hex(const char* p) {
    uint32_t v = 0;
    for (int d; (d = hex_digit(*p)) >= 0; ++p) v = (v << 4) | uint32_t(d);
    return uint16_t(v);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number as atoi reads one: leading blanks, a sign, then digits
// up to the first other character; none give 0. Kept to 16 bits.
uint16_t read_decimal(const char* p) {
    while (is_blank(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint32_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + uint32_t(*p - '0');
    return uint16_t(negative ? 0u - v : v);
}

}  // namespace

void read_blaster_variable(char** envp) {
    if (!envp) return;
    const char* value = nullptr;
    for (char** e = envp; *e; ++e) {
        if (std::strncmp(*e, "BLASTER", 7) == 0) {
            value = *e;
            break;
        }
    }
    if (!value) return;
    // The fields start at the ninth character, past "BLASTER=". A string
    // that ends before it holds no fields (and must not be read past).
    if (std::strlen(value) < 9) return;
    const char* p = value + 8;
    for (;;) {
        switch (*p) {
            case 'A':
                sb_config.base = read_hex(p + 1);
                break;
            case 'D':
                sb_config.dma_channel = read_decimal(p + 1);
                break;
            case 'I':
                sb_config.irq = read_decimal(p + 1);
                break;
            default:
                break;
        }
        // On to the character after the next space, or to the end.
        while (*p != ' ' && p[1] != '\0') ++p;
        ++p;
        if (*p == '\0') return;
    }
}
