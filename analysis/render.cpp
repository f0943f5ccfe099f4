#include "analysis/render.h"

#include <cmath>
#include <cstring>

#include "analysis/fft.h"
#include "core/settings.h"
#include "display/layout.h"
#include "display/vesa.h"
#include "dos/program_data.h"

// The intensity of a bin is defined by the extended-precision formulas
//   linear: v = round(linear_scale_factor * sqrt(P))
//   log:    v = round(log_scale_factor * log2(max(P >> base, 1)))
// (round to nearest, ties to even, as the FPU stores an integer), limited to
// 0..65535. Evaluating them in long double costs tens of nanoseconds per bin,
// so a column is computed in double: the result x is rounded to a grid of
// 2^-16 and taken unless it lies within 1.5 grid steps (2.3e-5) of a
// rounding boundary k + 0.5 or is not a number; those rare bins are computed
// again by the long double formula. The double result is within 3e-8 of the
// exact value for every result below 65536 (bounds at linear_fast and
// fast_log2), far inside that margin, so the fast path gives the same
// integers as the formula.

namespace {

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
// with Q = 2^e * m, m in [1, 2) and c the nearest of the 129 points 1 + i/128,
// so |r| = |m / c - 1| <= 2^-8; the series of log2(1 + r) up to r^4 leaves a
// truncation error below r^5 / (5 ln 2) < 2.7e-13, and the roundings of the
// table entries and sums add less than 1e-14. Powers of two (c = 1 or 2) come
// out exact, so log2(1) is exactly 0.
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
// Computed when the program is loaded.
PROGRAM_CACHE const Log2Table kLog2Table;

// fast_log2 in two steps: the split of Q into the table entries it needs
// (loads at an index, which vector units lack), and the arithmetic on them,
// which a column does four bins at a time.
struct Log2Split {
    double m;         // the mantissa, in [1, 2)
    double inverse;   // 1 / c
    double log2c;     // log2 c
    double exponent;  // e
};

inline Log2Split split_log2(uint32_t q) {
    double d = double(q);
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    int exponent = int(bits >> 52) - 1023;
    int index = int(((bits >> 44) & 0xFF) + 1) >> 1;  // nearest 1/128 step of the mantissa
    uint64_t mantissa_bits = (bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
    double m;
    std::memcpy(&m, &mantissa_bits, sizeof m);
    return {m, kLog2Table.inverse[index], kLog2Table.log2c[index], double(exponent)};
}

inline double combine_log2(double m, double inverse, double log2c, double exponent) {
    double r = m * inverse - 1.0;
    // (r - r^2/2 + r^3/3 - r^4/4) / ln 2, in pairs so that the chain is short.
    constexpr double k1 = 1.4426950408889634074;
    constexpr double k2 = -0.72134752044448170368;
    constexpr double k3 = 0.48089834696298780245;
    constexpr double k4 = -0.36067376022224085184;
    double series = r * ((k1 + k2 * r) + (r * r) * (k3 + k4 * r));
    return exponent + (log2c + series);
}

inline double fast_log2(uint32_t q) {
    const Log2Split s = split_log2(q);
    return combine_log2(s.m, s.inverse, s.log2c, s.exponent);
}

// Rounds x to the grid of 2^-16 by adding 1.5 * 2^36 (whose last mantissa
// bit is worth 2^-16) and reads the result off the bits: z = round(x * 2^16).
// x is limited to -1 .. 65536 first (NaN gives -1, whose answer, 0, is also
// the formula's). Returns true when z lies within 1 of a boundary
// (k + 0.5) * 2^16, where the exact formula must decide.
constexpr double kGrid = 0x1.8p36;

inline bool settle(double x, uint16_t* out) {
    double c = x > -1.0 ? x : -1.0;
    c = c < 65536.0 ? c : 65536.0;
    double y = c + kGrid;
    double grid = kGrid;
    uint64_t y_bits, grid_bits;
    std::memcpy(&y_bits, &y, sizeof y_bits);
    std::memcpy(&grid_bits, &grid, sizeof grid_bits);
    // z = y_bits - grid_bits lies in -2^16 .. 2^32; z + 2^16 is not negative,
    // so the rounding (z + 2^15) >> 16 is taken with a logical shift (which
    // vector units have) and one subtraction.
    uint64_t z_up = y_bits - grid_bits + 0x10000;
    int64_t v = int64_t((z_up + 0x8000) >> 16) - 1;
    v = v < 0 ? 0 : v;
    v = v > 65535 ? 65535 : v;
    *out = uint16_t(v);
    return uint32_t((z_up & 0xFFFF) - 0x7FFF) <= 2u;
}

// Linear mode: sqrt and the product are correctly rounded, so x is within
// 2.3e-16 * x <= 1.5e-11 of the exact value below 65536.
inline double linear_fast(double factor, uint32_t p) {
    return factor * std::sqrt(double(p));
}

// Log mode: fast_log2 is within 3e-13 of log2(Q), which is at least 1 for
// Q >= 2 (Q = 1 gives exactly 0), so x = factor * log2(Q) is within
// 3e-13 * x <= 2e-8 of the exact value below 65536.
inline uint32_t log_argument(uint32_t p, unsigned shift) {
    uint32_t q = p >> shift;
    return q ? q : 1;
}
inline double log_fast(double factor, uint32_t q) {
    return factor * fast_log2(q);
}

inline uint32_t squared_magnitude(const int16_t* buffer, int16_t word) {
    int32_t re = buffer[word];
    int32_t im = buffer[word + 1];
    return uint32_t(re * re) + uint32_t(im * im);  // at most 2^31
}

// The column has fft_points / 2 bins, at most 512.
inline int bins() {
    if (fft_points <= 0) return 0;
    return fft_points >= 1024 ? 512 : fft_points / 2;
}

}  // namespace

uint16_t linear_intensity(float factor, uint32_t squared_magnitude) {
    uint16_t v;
    if (settle(linear_fast(factor, squared_magnitude), &v))
        v = linear_exact(factor, squared_magnitude);
    return v;
}

uint16_t log_intensity(float factor, int16_t base, uint32_t squared_magnitude) {
    uint32_t q = log_argument(squared_magnitude, unsigned(base) & 31);
    uint16_t v;
    if (settle(log_fast(factor, q), &v)) v = log_exact(factor, q);
    return v;
}

// A column runs in passes, each a short loop without branches (the
// arguments, the table entries of their logarithms, the double results, the
// settling), which the compiler vectorises; only the table lookups stay
// scalar. Only when some bin lies near a boundary does the exact formula run,
// for those bins. Built for AVX2 as well, four bins at a time; the
// arithmetic is the same IEEE double arithmetic either way (no fused
// multiply-add), so the results are too.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
#define COLUMN_TARGETS __attribute__((target_clones("avx2", "default")))
#else
#define COLUMN_TARGETS
#endif
COLUMN_TARGETS void column_intensities(const int16_t* buffer, uint16_t* intensity) {
    const int n = bins();
    uint32_t arg[512];
    double x[512];
    uint32_t near = 0;  // not a bool: a lane of the vectorised settling
    if (settings.log_mode) {
        const float factor = settings.log_scale_factor;
        const double f = factor;
        const unsigned shift = unsigned(settings.log_scale_base) & 31;
        for (int k = 0; k < n; ++k)
            arg[k] = log_argument(squared_magnitude(buffer, BitReversed[k]), shift);
        double m[512], inverse[512], log2c[512], exponent[512];
        for (int k = 0; k < n; ++k) {
            const Log2Split split = split_log2(arg[k]);
            m[k] = split.m;
            inverse[k] = split.inverse;
            log2c[k] = split.log2c;
            exponent[k] = split.exponent;
        }
        // log_fast(f, arg[k]), operation for operation.
        for (int k = 0; k < n; ++k)
            x[k] = f * combine_log2(m[k], inverse[k], log2c[k], exponent[k]);
        for (int k = 0; k < n; ++k) near |= uint32_t(settle(x[k], &intensity[k]));
        if (!near) return;
        uint16_t v;
        for (int k = 0; k < n; ++k)
            if (settle(x[k], &v)) intensity[k] = log_exact(factor, arg[k]);
    } else {
        const float factor = settings.linear_scale_factor;
        const double f = factor;
        for (int k = 0; k < n; ++k) arg[k] = squared_magnitude(buffer, BitReversed[k]);
        for (int k = 0; k < n; ++k) x[k] = linear_fast(f, arg[k]);
        for (int k = 0; k < n; ++k) near |= uint32_t(settle(x[k], &intensity[k]));
        if (!near) return;
        uint16_t v;
        for (int k = 0; k < n; ++k)
            if (settle(x[k], &v)) intensity[k] = linear_exact(factor, arg[k]);
    }
}

void render_column(const int16_t* buffer, int16_t* history, int16_t x, int16_t base_row) {
    uint16_t intensity[512];
    const int n = bins();
    column_intensities(buffer, intensity);

    uint8_t colour[512];
    if (settings.embossed_mode != 0) {
        uint16_t carry = 0;
        for (int k = 0; k < n; ++k) {
            uint32_t d = intensity[k];
            uint32_t h = uint16_t(history[k]);
            d = d <= h + 128 ? h + 128 - d : 0;
            history[k] = int16_t(carry);
            carry = intensity[k];
            colour[k] = uint8_t(d < 3 ? 3 : d > 255 ? 255 : d);
        }
    } else {
        for (int k = 0; k < n; ++k) {
            uint32_t d = intensity[k];
            colour[k] = uint8_t(d < 3 ? 3 : d > 255 ? 255 : d);
        }
    }

    const int16_t pixel_height = settings.pixel_height;
    WindowWalk column(uint32_t(uint16_t(base_row)) * screen.bytes_per_line + uint16_t(x));
    if (pixel_height == 1) {
        column.store_up(colour, n);
    } else {
        for (int k = 0; k < n; ++k) column.fill_up(colour[k], pixel_height);
    }
    screen.current_bank = 255;
}

namespace {

// The cursor column's colours depend only on the marker step and period and
// the strip height: kept from one column to the next, they are made again
// only when one of those changes.
struct CursorColours {
    static constexpr int kMostRows = 1024;
    bool made = false;
    int16_t step = 0, period = 0, height = 0;
    int count = 0;
    uint8_t colour[kMostRows + 3];
};
PROGRAM_CACHE CursorColours cursor_colours;

}  // namespace

void draw_cursor_column(int16_t x, int16_t base_row) {
    const uint32_t offset = uint32_t(uint16_t(base_row)) * screen.bytes_per_line + uint16_t(x);
    const int16_t step = marker_step;
    const int16_t period = marker_period;
    int16_t acc = step;
    const int16_t height = strip_height();
    auto marker_colour = [&]() -> uint8_t {
        acc = int16_t(acc + step);
        if (acc >= period) {
            acc = int16_t(acc - period);
            return 1;
        }
        return 2;
    };
    CursorColours& c = cursor_colours;
    if (height <= CursorColours::kMostRows) {
        if (!c.made || c.step != step || c.period != period || c.height != height) {
            // The strip's rows, then three black ones.
            c.count = 0;
            for (int16_t row = 0; row < height; ++row) c.colour[c.count++] = marker_colour();
            for (int row = 0; row < 3; ++row) c.colour[c.count++] = 0;
            c.step = step;
            c.period = period;
            c.height = height;
            c.made = true;
        }
        WindowWalk(offset).store_up(c.colour, c.count);
        screen.current_bank = 255;
        return;
    }
    WindowWalk column(offset);
    for (int16_t row = 0; row < height; ++row) column.fill_up(marker_colour(), 1);
    column.fill_up(0, 3);
    screen.current_bank = 255;
}
