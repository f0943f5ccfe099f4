// Fixed-point arithmetic as the program's 386 code does it, in the transform
// and in the gathering of frames: Q15 values (-32768 stands for -1.0, the
// twiddles' 1.0 is -32768 negated), products and sums formed in 32 bits with
// what lies above dropped (they wrap around), shifts that are arithmetic,
// and stores that keep the low 16 bits. Every step of those loops is one of
// these, so the plain and the vectorised forms give the same words.
#pragma once

#include <cstdint>

namespace q15 {

// a * b, a + b and a - b in 32 bits, wrapping around.
constexpr int32_t mul(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) * uint32_t(b));
}
constexpr int32_t add(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) + uint32_t(b));
}
constexpr int32_t sub(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) - uint32_t(b));
}

// (a * b + c * d) >> 15 and (a * b - c * d) >> 15: a rotation's Q15 terms.
constexpr int32_t sum_of_products(int32_t a, int32_t b, int32_t c, int32_t d) {
    return add(mul(a, b), mul(c, d)) >> 15;
}
constexpr int32_t difference_of_products(int32_t a, int32_t b, int32_t c, int32_t d) {
    return sub(mul(a, b), mul(c, d)) >> 15;
}

// The word a store keeps.
constexpr int16_t low16(int32_t v) {
    return int16_t(uint16_t(uint32_t(v)));
}

// The halves of a 16 x 16 product, as 16-bit lanes form it: the signed high
// word and the unsigned low word.
constexpr int16_t high_half(int16_t a, int16_t b) {
    return int16_t((int32_t(a) * b) >> 16);
}
constexpr uint16_t low_half(int16_t a, int16_t b) {
    return uint16_t(a * b);
}

}  // namespace q15
