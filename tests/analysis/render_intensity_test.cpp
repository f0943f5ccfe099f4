// The column's fast intensity path against the plain extended-precision
// formulas: random and adversarial squared magnitudes, every scale factor the
// Up and Down keys can reach from the defaults, ties and factors that only a
// hand-edited state file can hold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "analysis/fft.h"
#include "analysis/render.h"
#include "core/program_state.h"
#include "core/settings.h"
#include "support/dos_board.h"
#include "support/scale_factors.h"

namespace {

// Checks linear_intensity, log_intensity and column_intensities against slow long double versions
// of the same formulas. The boundary helpers invert the formulas to find inputs whose result lies
// next to a rounding step, where an approximation is most likely to be off by one. The tests feed
// these, random values and special factors through the check functions, which tally differences in
// a Mismatches object that each such test expects to end at zero. The whole-column test also goes
// through the global FFT tables and settings, so there the tables are built and the settings
// filled in before each call.
constexpr uint32_t kMaxP = 1u << 31;  // (-32768)^2 + (-32768)^2

// Round to nearest with ties to even (the FPU's integer store), limited to
// 0..65535; NaN counts as 0.
uint16_t limited(long double x) {
    // The range tests come before the conversion because a NaN, negative or oversized value has no
    // defined result as uint16_t. Exactly 0.5 passes this line and becomes 0 by the tie rule
    // below.
    if (std::isnan(x) || x < 0.5L) return 0;
    if (x > 65535.0L) return 65535;
    return uint16_t(std::nearbyint(x));
}
// A float factor and a 32-bit P both fit a long double exactly, so the square root and the product
// are the only steps that can round before the final one.
uint16_t linear_reference(float factor, uint32_t p) {
    return limited(static_cast<long double>(factor) * sqrtl(static_cast<long double>(p)));
}
uint16_t log_reference(float factor, int16_t base, uint32_t p) {
    uint32_t q = p >> base;
    // A magnitude shifted down to nothing is treated as 1, whose logarithm is 0, so the logarithm
    // of 0 is never taken. With an infinite factor this gives infinity * 0, a NaN, which limited()
    // turns into 0.
    if (q == 0) q = 1;
    return limited(static_cast<long double>(factor) * log2l(static_cast<long double>(q)));
}

// Reports the first few mismatches of a run; returns how many there were.
struct Mismatches {
    int count = 0;
    void check(uint16_t got, uint16_t want, const char* mode, float factor, int base, uint32_t p) {
        if (got == want) return;
        // Every mismatch is counted but only the first five are printed, so a systematic error
        // does not flood the log while the tests still see the full total.
        if (++count <= 5)
            ADD_FAILURE() << mode << " factor " << std::hexfloat << factor << std::defaultfloat
                          << " (" << factor << ") base " << base << " P " << p << ": " << got
                          << ", exact " << want;
    }
};

// The linear formula has no base; the 0 passed here only fills the field in the failure message.
void check_linear(Mismatches& m, float factor, uint32_t p) {
    m.check(linear_intensity(factor, p), linear_reference(factor, p), "linear", factor, 0, p);
}
void check_log(Mismatches& m, float factor, int16_t base, uint32_t p) {
    m.check(log_intensity(factor, base, p), log_reference(factor, base, p), "log", factor, base, p);
}

// Squared magnitudes around the points where factor * sqrt(P), or
// factor * log2(P >> base), crosses k + 0.5.
void add_around(std::vector<uint32_t>& out, long double centre, uint32_t lowest, uint32_t highest) {
    // The negated comparison also rejects NaN. An infinite centre, as a factor of 0 produces, has
    // to be stopped here, because adding 1 to infinity leaves it unchanged and the loop below
    // would never end.
    if (!(centre >= lowest - 2.0L) || centre > highest + 2.0L) return;
    long double f = floorl(centre);
    // Four integers are tried, two on each side of the crossing. A centre of 0.016 gives -1, 0, 1
    // and 2, of which -1 is dropped as below the lowest value.
    for (long double p = f - 1; p <= f + 2; ++p)
        if (p >= lowest && p <= highest) out.push_back(uint32_t(p));
}

// Solves factor * sqrt(P) = k + 0.5 for P. Results 0 to 300 are all covered as far as the factor
// reaches them, and 40 random larger ones are added when the top result exceeds 300. A negative
// factor yields an empty list, since even k = 0 lies above its top.
std::vector<uint32_t> linear_boundaries(float factor, std::mt19937& rng) {
    std::vector<uint32_t> ps;
    long double top = std::min(65535.0L, factor * sqrtl(kMaxP));
    std::vector<long double> ks;
    for (int k = 0; k <= 300 && k <= top; ++k) ks.push_back(k);
    std::uniform_real_distribution<double> pick(300, double(top));
    for (int i = 0; i < 40 && top > 300; ++i) ks.push_back(floorl(pick(rng)));
    for (long double k : ks) {
        long double root = (k + 0.5L) / factor;
        add_around(ps, root * root, 0, kMaxP);
    }
    return ps;
}

// Q values (P >> base) around the boundaries, for base 1.
std::vector<uint32_t> log_boundaries(float factor, std::mt19937& rng) {
    std::vector<uint32_t> qs;
    long double top = std::min(65535.0L, factor * 30.0L);
    std::vector<long double> ks;
    for (int k = 0; k <= 300 && k <= top; ++k) ks.push_back(k);
    std::uniform_real_distribution<double> pick(300, double(top));
    for (int i = 0; i < 40 && top > 300; ++i) ks.push_back(floorl(pick(rng)));
    for (long double k : ks) add_around(qs, exp2l((k + 0.5L) / factor), 1, kMaxP >> 1);
    return qs;
}

TEST(Intensity, ExactForEveryFactorTheKeysReach) {
    std::mt19937 rng(7);
    Mismatches m;
    size_t factors = 0, checked = 0;
    for (float start : {4.0f, 20.0f}) {
        for (float factor : test_support::reachable_factors(start)) {
            ++factors;
            for (uint32_t p : linear_boundaries(factor, rng)) {
                check_linear(m, factor, p);
                ++checked;
            }
            for (uint32_t q : log_boundaries(factor, rng)) {
                // The low bit shifted out must not matter.
                check_log(m, factor, 1, q << 1);
                // The largest q is 2^30, so this reaches 2^31 + 1, one above kMaxP but still
                // within 32 bits.
                check_log(m, factor, 1, (q << 1) | 1);
                checked += 2;
            }
        }
    }
    // The lower limits on both counts keep the test from passing on an empty or much shortened
    // list of factors or boundaries.
    EXPECT_GT(factors, 2000u);
    EXPECT_GT(checked, 1000000u);
    EXPECT_EQ(m.count, 0);
}

TEST(Intensity, ExactForRandomAndSpecialInputs) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<uint32_t> any_p(0, kMaxP);
    std::uniform_int_distribution<uint32_t> any_bits;
    // Exponents -24 to 11 span both ends of the output: at 2^-24 even the largest P gives 0, and
    // at 2^11 a root of 32 already passes 65535.
    std::uniform_real_distribution<double> exponent(-24, 11);
    std::uniform_int_distribution<int> any_base(1, 20);
    std::uniform_int_distribution<int> any_root(0, 46340);
    Mismatches m;
    for (int i = 0; i < 200000; ++i) {
        // Factors of every magnitude, and raw bit patterns: NaN, infinities,
        // negatives, subnormals.
        float factor;
        if (i % 4 == 0) {
            uint32_t bits = any_bits(rng);
            std::memcpy(&factor, &bits, sizeof factor);
        } else {
            factor = float(std::exp2(exponent(rng)));
        }
        uint32_t p = any_p(rng);
        if (i % 3 == 0) {
            // Perfect squares and their neighbours: exact square roots.
            uint32_t r = uint32_t(any_root(rng));
            // Moves from 2 below the square to 2 above it. The largest root, 46340, squares to
            // 2147395600, so adding 2 stays below kMaxP. Only roots 0 and 1 can wrap below zero,
            // to a huge unsigned value, and the next line then falls back to the square itself.
            p = r * r + uint32_t(i % 5) - 2u;
            if (p > kMaxP) p = r * r;
        }
        check_linear(m, factor, p);
        int16_t base = int16_t(any_base(rng));
        check_log(m, factor, base, p);
        // Powers of two: exact logarithms.
        check_log(m, factor, base, 1u << (i % 32));
    }
    const float specials[] = {0.0f,
                              -0.0f,
                              -4.0f,
                              1e-45f,
                              3e38f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()};
    // With base 8, 255 shifts to 0 and 256 to 1, while 511 still gives 1 and 512 gives 2, so the
    // pairs straddle the steps of Q.
    const uint32_t ps[] = {0, 1, 2, 3, 255, 256, 511, 512, 65536, kMaxP - 1, kMaxP};
    const int16_t bases[] = {1, 8, 20};
    for (float factor : specials)
        for (uint32_t p : ps)
            for (int16_t base : bases) {
                check_linear(m, factor, p);
                check_log(m, factor, base, p);
            }
    EXPECT_EQ(m.count, 0);
}

TEST(Intensity, TiesRoundToEvenAndOutOfRangeValuesSettle) {
    struct Case {
        bool log;
        float factor;
        int16_t base;
        uint32_t p;
        uint16_t v;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The expected values are written out by hand, so they also hold if the reference formulas
    // share an error with the fast path. Linear rows ignore the base. The rows around 2^30 differ
    // from 14.5 by only about 1.3e-9, far less than the spacing of floats there, so rounding to
    // float before the final step would lose the difference.
    const Case cases[] = {
        {false, 4.0f, 0, 2500, 200},
        {false, 6.25f, 0, 4, 12},   // 12.5
        {false, 6.25f, 0, 36, 38},  // 37.5
        {false, 0.5f, 0, 1, 0},     // 0.5
        {false, 1.5f, 0, 1, 2},     // 1.5
        {false, 2.5f, 0, 1, 2},     // 2.5
        {false, 4.0f, 0, 16384u * 16384u, 65535},
        {false, inf, 0, 0, 0},  // inf * 0 is not a number
        {false, inf, 0, 1, 65535},
        {false, -inf, 0, 1, 0},
        {false, nan, 0, 100, 0},
        {false, -4.0f, 0, 2500, 0},
        {false, 3e38f, 0, 1, 65535},
        {true, 20.0f, 8, 65536, 160},
        {true, 20.0f, 8, 511, 0},
        {true, 20.0f, 8, 512, 20},
        {true, 1.25f, 1, 8, 2},  // 1.25 * log2(4) = 2.5
        {true, 1.75f, 1, 8, 4},  // 3.5
        // Q = 2^29 and its neighbours: 14.5 and a hair's breadth either side.
        {true, 0.5f, 1, 1u << 30, 14},
        {true, 0.5f, 1, (1u << 30) + 2, 15},
        {true, 0.5f, 1, (1u << 30) - 2, 14},
        {true, inf, 8, 100, 0},  // Q = 1: inf * 0
        {true, inf, 8, 512, 65535},
        {true, 1000.0f, 1, kMaxP, 30000},
        {true, 3000.0f, 1, kMaxP, 65535},
    };
    for (const auto& c : cases) {
        uint16_t v = c.log ? log_intensity(c.factor, c.base, c.p) : linear_intensity(c.factor, c.p);
        EXPECT_EQ(v, c.v) << (c.log ? "log" : "linear") << " factor " << c.factor << " P " << c.p;
    }
}

// A whole column (its passes run several bins at a time) against the
// formulas bin by bin: every FFT length, both scales, boundary magnitudes,
// random ones, the extremes, and factors and bases of every kind.
TEST(Intensity, ColumnMatchesTheFormulasBinByBin) {
    dos_board::DosPc pc;
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> any_component(-32768, 32767);
    std::uniform_int_distribution<uint32_t> any_bits;
    Mismatches m;
    size_t checked = 0;
    std::vector<float> factors = {4.0f,
                                  20.0f,
                                  1.25f,
                                  0.8f,
                                  1000.0f,
                                  1e-6f,
                                  0.0f,
                                  -4.0f,
                                  3e38f,
                                  std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::quiet_NaN()};
    for (int i = 0; i < 12; ++i) {
        uint32_t bits = any_bits(rng);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        factors.push_back(f);
    }
    const int16_t lengths[] = {64, 128, 256, 512, 1024};
    const int16_t bases[] = {1, 8, 20};
    for (int16_t n : lengths) {
        build_fft_tables(n);
        // Gives 32, 64, 128, 256 and 512 bins for the five lengths, never more than the 512
        // entries of the column array.
        const int bins = n >= 1024 ? 512 : n / 2;
        std::vector<int16_t> buffer(static_cast<size_t>(n));
        for (float factor : factors) {
            for (int log_mode = 0; log_mode < 2; ++log_mode) {
                for (int16_t base : bases) {
                    // The linear scale does not use the base, so one pass is enough.
                    if (!log_mode && base != 1) continue;
                    // Magnitudes near this factor's boundaries where it has
                    // them, random and extreme ones elsewhere.
                    std::vector<uint32_t> targets =
                        log_mode ? log_boundaries(factor, rng) : linear_boundaries(factor, rng);
                    // Turns Q back into P for this base. The boundaries were found for base 1, so
                    // with base 8 a Q above 2^23 would shift past kMaxP; such values stay
                    // unshifted and serve as plain magnitudes.
                    for (uint32_t& t : targets)
                        if (log_mode) t = base < 31 && t <= (kMaxP >> base) ? t << base : t;
                    // Each round takes the next slice of targets. A list holds at most 341
                    // crossings of four values, 1364 in all, so three rounds of 512 bins use it up
                    // and the remaining bins get extreme or random components.
                    for (int round = 0; round < 3; ++round) {
                        for (int k = 0; k < bins; ++k) {
                            int32_t re, im;
                            size_t pick = size_t(round) * size_t(bins) + size_t(k);
                            // Below 2^30 the root is at most 32767, which fits a 16-bit component.
                            if (pick < targets.size() && targets[pick] < (1u << 30)) {
                                // P as re^2 + im^2 exactly, where a few tries find it.
                                const uint32_t want = targets[pick];
                                re = int32_t(std::sqrt(double(want)));
                                im = 0;
                                // Looks for a square remainder, starting from the largest root and
                                // trying up to 200 values. For 5 it finds 2 and 1 at once. For 3
                                // nothing fits, so re = 1 and im = 0 remain and the bin holds P =
                                // 1, which does no harm because the expected value is computed
                                // from the buffer.
                                for (int32_t r = re; r >= 0 && r > re - 200; --r) {
                                    const uint32_t rest = want - uint32_t(r * r);
                                    const int32_t root = int32_t(std::sqrt(double(rest)));
                                    if (uint32_t(root * root) == rest && root < 32768) {
                                        re = r;
                                        im = root;
                                        break;
                                    }
                                }
                            } else if (k % 17 == 0) {
                                re = -32768;
                                // Odd multiples of 17 get P = 2^31, the largest possible, and even
                                // ones 2^30.
                                im = k % 34 ? -32768 : 0;
                            } else {
                                re = any_component(rng);
                                // The shift shrinks the second component step by step, down to 0
                                // or -1 when k % 16 is 15, so some bins are dominated by the
                                // first.
                                im = any_component(rng) >> (k % 16);
                            }
                            buffer[size_t(BitReversed[k])] = int16_t(re);
                            buffer[size_t(BitReversed[k]) + 1] = int16_t(im);
                        }
                        // column_intensities takes only the two buffers, so the length, mode, base
                        // and factor have to be in the settings before the call. Both factors get
                        // the same value, whichever scale is on.
                        settings.fft_length = n;
                        settings.log_mode = int16_t(log_mode);
                        settings.log_scale_base = base;
                        settings.log_scale_factor = factor;
                        settings.linear_scale_factor = factor;
                        uint16_t column[512];
                        column_intensities(buffer.data(), column);
                        for (int k = 0; k < bins; ++k) {
                            int32_t re = buffer[size_t(BitReversed[k])];
                            int32_t im = buffer[size_t(BitReversed[k]) + 1];
                            // Each square fits a signed 32-bit integer, but two of 2^30 add up to
                            // 2^31, which does not, so the sum is unsigned.
                            uint32_t p = uint32_t(re * re) + uint32_t(im * im);
                            if (log_mode)
                                m.check(column[k], log_reference(factor, base, p), "column log",
                                        factor, base, p);
                            else
                                m.check(column[k], linear_reference(factor, p), "column linear",
                                        factor, 0, p);
                            ++checked;
                        }
                    }
                }
            }
        }
        free_fft_tables();
    }
    // Four mode and base pairs, three rounds, 992 bins over the five lengths and 23 factors make
    // 273792 comparisons, well above this limit.
    EXPECT_GT(checked, 100000u);
    EXPECT_EQ(m.count, 0);
    // The settings are global and outlive the test. The checks above record failures without
    // returning, so this line is reached after mismatches too.
    restore_power_on_state();
}

}  // namespace
