#include "analysis/render.h"

#include <cmath>
#include <cstring>

#include "analysis/fft.h"
#include "core/settings.h"
#include "display/layout.h"
#include "display/vesa.h"

// The intensity of a bin is defined by the extended-precision formulas
//   linear: v = round(linear_scale_factor * sqrt(P))
//   log:    v = round(log_scale_factor * log2(max(P >> base, 1)))
// (round to nearest, ties to even, as the FPU stores an integer), limited to
// 0..65535. Evaluating them in long double costs tens of nanoseconds per bin,
// so the column is computed in double, and a bin falls back to the long
// double formula only when its double result lies within kMargin of a
// rounding boundary (a half-integer) or is not a number. The double result
// is within 1e-9 of the exact value for every result below 65536 (see the
// error bounds at linear_fast), so outside the margin both round to the same
// integer.

namespace {

constexpr double kMargin = 0x1p-24;

// --- the exact formulas ---------------------------------------------------------

// Out-of-range values are settled in floating point, before any conversion to
// an integer: negative values, NaN and everything below 0.5 give 0, values
// whose rounding would exceed 65535 give 65535.
uint16_t settle_exact(long double x) {
    if (!(x >= 0.5L)) return 0;
    if (x >= 65535.5L) return 65535;
    return uint16_t(std::lrint(x));
}

uint16_t linear_exact(float factor, uint32_t p) {
    return settle_exact(static_cast<long double>(factor) * std::sqrt(static_cast<long double>(p)));
}

uint16_t log_exact(float factor, uint32_t q) {
    return settle_exact(static_cast<long double>(factor) * std::log2(static_cast<long double>(q)));
}

// --- the fast path ----------------------------------------------------------------

// log2 of an integer 1 .. 2^31 in double. log2(Q) = e + log2(c) + log2(m / c)
// with Q = 2^e * m, m in [1, 2), c the nearest of 129 points 1 + i/128, so
// |m / c - 1| <= 2^-8 and a degree-6 series leaves a truncation error below
// 1e-17. Powers of two (c = 1 or 2) come out exact, so log2(1) is exactly 0.
// The error is below 5e-15 everywhere (rounding of the table entries and of
// the final additions), relative to a result of at least 1 for Q >= 2.
struct Log2Table {
    double inverse[129];  // 1 / c, rounded
    double log2c[129];    // -log2 of the rounded inverse, so that the split is exact
    Log2Table() {
        for (int i = 0; i <= 128; ++i) {
            double c = 1.0 + i / 128.0;
            inverse[i] = 1.0 / c;
            log2c[i] = double(-std::log2(static_cast<long double>(inverse[i])));
        }
    }
};
const Log2Table kLog2Table;

inline double fast_log2(uint32_t q) {
    double d = double(q);
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    int exponent = int(bits >> 52) - 1023;
    int index = int(((bits >> 44) & 0xFF) + 1) >> 1;  // nearest 1/128 step of the mantissa
    uint64_t mantissa_bits = (bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
    double m;
    std::memcpy(&m, &mantissa_bits, sizeof m);
    double r = m * kLog2Table.inverse[index] - 1.0;
    // log2(1 + r) = (r - r^2/2 + r^3/3 - ...) / ln 2
    constexpr double k1 = 1.4426950408889634074;
    constexpr double k2 = -0.72134752044448170368;
    constexpr double k3 = 0.48089834696298780245;
    constexpr double k4 = -0.36067376022224085184;
    constexpr double k5 = 0.28853900817779268147;
    constexpr double k6 = -0.24044917348149390123;
    double series = r * (k1 + r * (k2 + r * (k3 + r * (k4 + r * (k5 + r * k6)))));
    return double(exponent) + (kLog2Table.log2c[index] + series);
}

// The double result x of a formula whose exact value it approximates within
// far less than kMargin. `exact` is called when x lies near a boundary.
template <class Exact>
inline uint16_t settle(double x, Exact exact) {
    double t = x + 0.5;
    if (t >= 65535.0 + kMargin) return 65535;  // also +inf
    if (t <= 1.0 - kMargin) return 0;          // also -inf
    if (t > 1.0 - kMargin) {                   // not NaN
        int32_t i = int32_t(t);
        double frac = t - double(i);
        if (frac > kMargin && frac < 1.0 - kMargin) return uint16_t(i);
    }
    return exact();
}

inline uint32_t squared_magnitude(const int16_t* buffer, int16_t word) {
    int32_t re = buffer[word];
    int32_t im = buffer[word + 1];
    return uint32_t(re * re) + uint32_t(im * im);  // at most 2^31
}

// The column has fft_points / 2 bins, at most 512.
inline int16_t bins() {
    if (fft_points <= 0) return 0;
    return fft_points >= 1024 ? int16_t(512) : int16_t(fft_points / 2);
}

// Error bounds of the double path, for results x below 65536: in linear mode
// sqrt and the product are correctly rounded, so x is within 2.3e-16 * x <=
// 1.5e-11 of the exact value; in log mode fast_log2 is within 5e-15 of the
// exact value, which is at least 1 (Q >= 2; Q = 1 gives exactly 0), so x is
// within 5.2e-15 * x <= 3.5e-10. The long double formulas are within 1e-14
// of the exact values. kMargin (6e-8) exceeds both sums with room to spare.
inline uint16_t linear_fast(float factor, uint32_t p) {
    return settle(double(factor) * std::sqrt(double(p)), [=] { return linear_exact(factor, p); });
}

inline uint16_t log_fast(float factor, unsigned shift, uint32_t p) {
    uint32_t q = p >> shift;
    if (q == 0) q = 1;
    return settle(double(factor) * fast_log2(q), [=] { return log_exact(factor, q); });
}

}  // namespace

uint16_t linear_intensity(float factor, uint32_t squared_magnitude) {
    return linear_fast(factor, squared_magnitude);
}

uint16_t log_intensity(float factor, int16_t base, uint32_t squared_magnitude) {
    return log_fast(factor, unsigned(base) & 31, squared_magnitude);
}

void column_intensities(const int16_t* buffer, uint16_t* intensity) {
    const int16_t n = bins();
    if (settings.log_mode) {
        const float factor = settings.log_scale_factor;
        const unsigned shift = unsigned(settings.log_scale_base) & 31;
        for (int16_t k = 0; k < n; ++k)
            intensity[k] = log_fast(factor, shift, squared_magnitude(buffer, BitReversed[k]));
    } else {
        const float factor = settings.linear_scale_factor;
        for (int16_t k = 0; k < n; ++k)
            intensity[k] = linear_fast(factor, squared_magnitude(buffer, BitReversed[k]));
    }
}

void render_column(const int16_t* buffer, int16_t* history, int16_t x, int16_t base_row) {
    uint16_t intensity[512];
    const int16_t n = bins();
    column_intensities(buffer, intensity);

    const int32_t bytes_per_line = screen.bytes_per_line;
    const int16_t pixel_height = settings.pixel_height;
    uint32_t offset = uint32_t(uint16_t(base_row)) * uint32_t(bytes_per_line) + uint16_t(x);
    int16_t bank = int16_t(offset >> 16);
    int32_t address = int32_t(offset & 0xFFFF);
    uint8_t* window = window_base();
    map_bank(bank);

    const bool embossed = settings.embossed_mode != 0;
    uint16_t carry = 0;
    for (int16_t k = 0; k < n; ++k) {
        uint32_t d = intensity[k];
        if (embossed) {
            uint32_t h = uint16_t(history[k]);
            d = d <= h + 128 ? h + 128 - d : 0;
            history[k] = int16_t(carry);
            carry = intensity[k];
        }
        const uint8_t colour = uint8_t(d < 3 ? 3 : d > 255 ? 255 : d);
        for (int16_t row = 0; row < pixel_height; ++row) {
            window[address] = colour;
            address -= bytes_per_line;
            if (address < 0) {
                address += 0x10000;
                map_bank(--bank);
            }
        }
    }
    screen.current_bank = 255;
}

void draw_cursor_column(int16_t x, int16_t base_row) {
    const int32_t bytes_per_line = screen.bytes_per_line;
    uint32_t offset = uint32_t(uint16_t(base_row)) * uint32_t(bytes_per_line) + uint16_t(x);
    int16_t bank = int16_t(offset >> 16);
    int32_t address = int32_t(offset & 0xFFFF);
    uint8_t* window = window_base();
    map_bank(bank);

    auto put = [&](uint8_t colour) {
        window[address] = colour;
        address -= bytes_per_line;
        if (address < 0) {
            address += 0x10000;
            map_bank(--bank);
        }
    };
    const int16_t step = marker_step;
    const int16_t period = marker_period;
    int16_t acc = step;
    const int16_t height = strip_height();
    for (int16_t row = 0; row < height; ++row) {
        acc = int16_t(acc + step);
        if (acc >= period) {
            acc = int16_t(acc - period);
            put(1);
        } else {
            put(2);
        }
    }
    for (int row = 0; row < 3; ++row) put(0);
    screen.current_bank = 255;
}
