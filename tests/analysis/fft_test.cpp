// The fixed-point FFT: its tables, the transform word by word against a
// plain transcription of the algorithm, the bins against a floating-point
// DFT, the listed exact cases, and running out of memory for the tables.
#include "analysis/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/program_state.h"
#include "dos/dosrt.h"
#include "support/dos_board.h"

namespace {

// Powers of two only: the reference finds its bit count by doubling and halves its block length
// down to 1.
const int kLengths[] = {64, 128, 256, 512, 1024};

// --- an independent transcription ----------------------------------------------

struct Tables {
    // `sine` holds n words, a (-sin, -cos) pair for each of n/2 angles below pi, stored in
    // bit-reversed order. `bit_reversed` holds n/2 word offsets into such pairs.
    std::vector<int16_t> sine, bit_reversed;
};

// Bit reversal done bit by bit, the angles in double precision.
Tables reference_tables(int n) {
    Tables t;
    t.sine.resize(n);
    t.bit_reversed.resize(n / 2);
    int bits = 0;
    while ((1 << bits) < n / 2) ++bits;
    for (int i = 0; i < n / 2; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if ((i >> b) & 1) r |= 1 << (bits - 1 - b);
        // Doubled because a complex value takes two words. With n = 64 there are five bits, so i =
        // 1 reverses to 16 and the stored offset is 32.
        t.bit_reversed[i] = int16_t(2 * r);
    }
    for (int i = 0; i < n / 2; ++i) {
        const double theta = i * 6.283185307179586 / n;
        // Both values are stored negated: cos 0 then becomes -32768, which fits 16 bits where
        // +32768 would not. The angle stays below pi, so the positive side ends at 32767 even for
        // 1024 points.
        t.sine[t.bit_reversed[i]] = int16_t(std::floor(std::sin(theta) * -32768.0 + 0.5));
        t.sine[t.bit_reversed[i] + 1] = int16_t(std::floor(std::cos(theta) * -32768.0 + 0.5));
    }
    return t;
}

// A 32-bit register: the low 32 bits of a wider result.
int32_t reg(int64_t v) {
    // Two products of -32768 by -32768 add up to 2^31, one more than a signed 32-bit value holds.
    // Summing in 64 bits and cutting afterwards gives the wrapped value without signed overflow.
    return int32_t(uint32_t(uint64_t(v)));
}

// Treats n real samples as n/2 complex ones (even samples real, odd ones imaginary), transforms
// those in place, then separates the result into the bins of the real signal. The output stays in
// bit-reversed order, so bin k is found at word bit_reversed[k].
void reference_fft(std::vector<int16_t>& x, const Tables& t) {
    const int n = int(x.size());
    // One pass for each halving of the block: h = 16, 8, 4, 2, 1 for n = 64. Each pass also halves
    // the values, so five passes scale by 1/32, which is 2/N.
    for (int h = n / 4; h >= 1; h /= 2) {
        for (int g = 0; g * 2 * h < n / 2; ++g) {
            // One factor serves a whole group. Since the table is in bit-reversed order, group g
            // simply takes pair g.
            const int64_t s = t.sine[2 * g], c = t.sine[2 * g + 1];
            for (int j = 0; j < h; ++j) {
                int16_t* x1 = &x[2 * (2 * h * g + j)];
                int16_t* x2 = &x[2 * (2 * h * g + j + h)];
                // All four words are copied first, because the real parts are overwritten before
                // the imaginary product is formed.
                const int64_t re1 = x1[0], im1 = x1[1], re2 = x2[0], im2 = x2[1];
                const int32_t tr = reg(re2 * c + im2 * s) >> 15;
                // `tr` carries the table's negative sign, so this difference is really the sum of
                // the butterfly, and adding `tr` back to the half gives the difference. `ti` comes
                // out with its true sign, which is why the imaginary half goes to x2 first.
                const int32_t a = reg(re1 - tr) >> 1;
                x1[0] = int16_t(a);
                x2[0] = int16_t(reg(int64_t(a) + tr));
                const int32_t ti = reg(re2 * s - im2 * c) >> 15;
                const int32_t b = reg(im1 - ti) >> 1;
                x2[1] = int16_t(b);
                x1[1] = int16_t(reg(int64_t(b) + ti));
            }
        }
    }
    // Bin 0 is the real plus the imaginary part of the first complex value. The Nyquist bin would
    // be their difference; it is not kept, and the imaginary word is cleared. A constant 1000
    // leaves (1000, 1000) here and so gives 2000.
    x[0] = int16_t(x[0] + x[1]);
    x[1] = 0;
    // Bins i and n/2 - i are worked out together from the same two values. They meet at i = j =
    // n/4, where both words are the same pair; there c is 0 and s is -32768, so the two sets of
    // writes agree and the second changes nothing.
    for (int i = 1, j = n / 2 - 1; i <= j; ++i, --j) {
        const int wa = t.bit_reversed[i], wb = t.bit_reversed[j];
        const int64_t are = x[wa], aim = x[wa + 1], bre = x[wb], bim = x[wb + 1];
        const int64_t s = t.sine[wa], c = t.sine[wa + 1];
        const int64_t s_re = are + bre, d_re = are - bre, s_im = aim + bim, d_im = aim - bim;
        const int64_t t1 = reg(s_im * c - d_re * s) >> 15;
        const int64_t t2 = reg(s_im * s + d_re * c) >> 15;
        // Sums of two 16-bit words need 17 bits, so they stay wide until the halving; what still
        // does not fit then wraps in the cast.
        x[wa] = int16_t((s_re - t1) >> 1);
        x[wa + 1] = int16_t(d_im + ((t2 - d_im) >> 1));
        x[wb] = int16_t(t1 + ((s_re - t1) >> 1));
        x[wb + 1] = int16_t((t2 - d_im) >> 1);
    }
}

// --- fixture ---------------------------------------------------------------------

class FftTest : public ::testing::Test {
  protected:
    // Runs before the fixture's members are destroyed, so the emulated PC still exists while the
    // program's state is put back.
    void TearDown() override { restore_power_on_state(); }

    // Transforms `input` with tables for its length.
    std::vector<int16_t> transform(std::vector<int16_t> input) {
        // The tables must be built for exactly this length before the transform, which is handed
        // only the data pointer.
        build_fft_tables(int16_t(input.size()));
        real_fft(input.data());
        free_fft_tables();
        return input;
    }
    // Bin k of a transformed buffer (k < N/2).
    static std::complex<int> bin(const std::vector<int16_t>& x, const Tables& t, int k) {
        // With 64 points, bin 1 is at words 32 and 33.
        const int w = t.bit_reversed[k];
        return {x[w], x[w + 1]};
    }

    dos_board::DosPc pc_;
    // A fixed seed, and a new fixture for each test, so the inputs do not depend on which tests
    // ran before.
    std::mt19937 rng_{20240611};
};

TEST_F(FftTest, TablesMatchTheirDefinitionForEveryLength) {
    for (int n : kLengths) {
        SCOPED_TRACE(n);
        build_fft_tables(int16_t(n));
        EXPECT_EQ(fft_points, n);
        const Tables ref = reference_tables(n);
        EXPECT_EQ(std::vector<int16_t>(SineTable, SineTable + n), ref.sine);
        EXPECT_EQ(std::vector<int16_t>(BitReversed, BitReversed + n / 2), ref.bit_reversed);
        free_fft_tables();
    }
    // Literal values, so that a mistake shared by the program and the reference would still show.
    build_fft_tables(64);
    EXPECT_EQ(std::vector<int16_t>(BitReversed, BitReversed + 8),
              (std::vector<int16_t>{0, 32, 16, 48, 8, 40, 24, 56}));
    // The second pair belongs to angle index 16 of 64, a quarter turn: (-1, 0) scaled. The third
    // is index 8, an eighth of a turn, with both words -23170; the fourth is index 24, where the
    // cosine is negative and its stored word positive.
    EXPECT_EQ(std::vector<int16_t>(SineTable, SineTable + 8),
              (std::vector<int16_t>{0, -32768, -32768, 0, -23170, -23170, -23170, 23170}));
    free_fft_tables();
}

TEST_F(FftTest, TablesLiveInTheNearHeapAndFollowTheirLength) {
    EXPECT_EQ(fft_points, 0);
    build_fft_tables(512);
    EXPECT_EQ(fft_points, 512);
    const uint16_t ds = dosrt::data_segment();
    EXPECT_EQ(dosrt::far_address(SineTable).segment, ds);
    EXPECT_EQ(dosrt::far_address(BitReversed).segment, ds);
    free_fft_tables();
    EXPECT_EQ(fft_points, 0);
    EXPECT_EQ(SineTable, nullptr);
    EXPECT_EQ(BitReversed, nullptr);
    // Building again without freeing first gives the old tables back to
    // the heap: once the new ones are freed, the heap is empty again.
    build_fft_tables(128);
    int16_t* first = SineTable;
    build_fft_tables(256);
    EXPECT_EQ(fft_points, 256);
    EXPECT_EQ(std::vector<int16_t>(SineTable, SineTable + 256), reference_tables(256).sine);
    free_fft_tables();
    // The probe wants 512 bytes, twice the size of the 128-point SineTable. It can start at
    // `first` only if that whole stretch is free, so an old table still lying there would move it.
    void* probe = dosrt::malloc(256 * sizeof(int16_t));
    EXPECT_EQ(probe, first);
    dosrt::free(probe);
}

// Every word, for every length, on inputs over the whole 16-bit range (where
// stored values wrap around) and within +-16383.
TEST_F(FftTest, TransformEqualsPlainTranscriptionWordForWord) {
    for (int n : {16, 32, 64, 128, 256, 512, 1024}) {
        SCOPED_TRACE(n);
        const Tables ref = reference_tables(n);
        build_fft_tables(int16_t(n));
        for (int trial = 0; trial < 300; ++trial) {
            // The trials take turns between full scale, half scale and quiet input. The upper end
            // is range - 1 because 32768 itself does not fit a sample.
            const int range = trial % 3 == 0 ? 32768 : trial % 3 == 1 ? 16384 : 300;
            std::uniform_int_distribution<int> value(-range, range - 1);
            std::vector<int16_t> x(n);
            for (auto& v : x) v = int16_t(value(rng_));
            // Trials 1 and 2 replace their random input with the two extreme constants, which
            // random draws would hardly produce.
            if (trial == 1) std::fill(x.begin(), x.end(), int16_t(-32768));
            if (trial == 2) std::fill(x.begin(), x.end(), int16_t(32767));
            std::vector<int16_t> expected = x;
            reference_fft(expected, ref);
            real_fft(x.data());
            ASSERT_EQ(x, expected) << "trial " << trial;
        }
        free_fft_tables();
    }
}

// Bins are (2/N) X[k] of the DFT within rounding, for inputs within +-16383.
TEST_F(FftTest, BinsAgreeWithFloatingPointDft) {
    for (int n : kLengths) {
        SCOPED_TRACE(n);
        const Tables ref = reference_tables(n);
        build_fft_tables(int16_t(n));
        double worst = 0;
        for (int trial = 0; trial < 20; ++trial) {
            // With this limit (2/N) X[k] is at most 2 * 16383 = 32766 in size, so no bin wraps and
            // the plain DFT is a fair comparison.
            std::uniform_int_distribution<int> value(-16383, 16383);
            std::vector<int16_t> x(n);
            for (auto& v : x) v = int16_t(value(rng_));
            std::vector<std::complex<double>> dft(n / 2);
            for (int k = 0; k < n / 2; ++k) {
                for (int i = 0; i < n; ++i)
                    dft[k] += double(x[i]) * std::polar(1.0, -2 * M_PI * double(k) * i / n);
                dft[k] *= 2.0 / n;
            }
            real_fft(x.data());
            for (int k = 0; k < n / 2; ++k) {
                const std::complex<int> b = bin(x, ref, k);
                worst = std::max({worst, std::abs(b.real() - dft[k].real()),
                                  std::abs(b.imag() - dft[k].imag())});
            }
        }
        // The largest error of a real or imaginary part over all trials and bins of this length,
        // in units of the output word.
        EXPECT_LE(worst, 8.0);
        free_fft_tables();
    }
}

std::vector<int16_t> constant(int n, int16_t v) {
    return std::vector<int16_t>(n, v);
}

std::vector<int16_t> alternating(int n) {
    std::vector<int16_t> x(n);
    for (int i = 0; i < n; ++i) x[i] = int16_t(i % 2 ? -1000 : 1000);
    return x;
}

// round(10000 f(2 pi 8 n / 64)): bin 8 of a 64-point frame.
std::vector<int16_t> tone(double (*f)(double)) {
    std::vector<int16_t> x(64);
    for (int i = 0; i < 64; ++i) x[i] = int16_t(std::lround(10000 * f(2 * M_PI * 8 * i / 64)));
    return x;
}

struct ExactCase {
    const char* name;
    std::vector<int16_t> input;
    int bin;                  // the bin that carries the signal, -1 for none
    std::complex<int> value;  // its value
    bool others_zero;         // every other bin is (0, 0)
};

TEST_F(FftTest, ExactCases) {
    // The ideal results are 10000 and -10000i; fixed-point rounding leaves 9999 and the -1. For
    // the sine only bin 8 is compared.
    std::vector<ExactCase> cases = {
        {"cosine at bin 8", tone([](double t) { return std::cos(t); }), 8, {9999, 0}, true},
        {"sine at bin 8", tone([](double t) { return std::sin(t); }), 8, {-1, -10000}, false},
    };
    for (int n : kLengths) {
        cases.push_back({"constant 1000", constant(n, 1000), 0, {2000, 0}, true});
        cases.push_back({"constant 16383", constant(n, 16383), 0, {32766, 0}, true});
        // Twice 16384 is 32768, one past the largest word, so bin 0 comes out as -32768.
        cases.push_back({"constant 16384 wraps", constant(n, 16384), 0, {-32768, 0}, true});
        // Even samples are 1000 and odd ones -1000, so their sum in bin 0 cancels, and the Nyquist
        // bin that would hold the signal is not in the output.
        cases.push_back({"Nyquist alternation", alternating(n), -1, {}, true});
    }
    for (const ExactCase& c : cases) {
        const int n = int(c.input.size());
        SCOPED_TRACE(std::string(c.name) + " N=" + std::to_string(n));
        const Tables ref = reference_tables(n);
        const std::vector<int16_t> x = transform(c.input);
        if (c.bin >= 0) {
            EXPECT_EQ(bin(x, ref, c.bin), c.value);
        }
        for (int k = 0; k < n / 2; ++k) {
            if (k != c.bin && c.others_zero) {
                EXPECT_EQ(bin(x, ref, k), std::complex<int>{}) << "bin " << k;
            }
        }
    }
}

TEST_F(FftTest, ImpulseGivesTheSameValueInEveryBin) {
    std::vector<int16_t> input(64, 0);
    // Five halving passes take 1024 down to 32 in all 32 complex values; separating equal real
    // values leaves them unchanged.
    input[0] = 1024;
    const Tables ref = reference_tables(64);
    const std::vector<int16_t> x = transform(input);
    for (int k = 0; k < 32; ++k)
        EXPECT_EQ(bin(x, ref, k), (std::complex<int>{32, 0})) << "bin " << k;
}

// --- running out of memory ---------------------------------------------------------

// What the program's way out puts back runs before the message is printed.
std::string output_at_cleanup;
dos_board::DosPc* machine_at_cleanup = nullptr;
// Keeps what had been printed when the cleanup was called. It is a plain function without
// captures, so it reaches the machine through a global.
void recording_cleanup() {
    output_at_cleanup = machine_at_cleanup ? machine_at_cleanup->output() : "?";
}

struct FailureCase {
    const char* name;
    // 1024 bytes cannot hold SineTable at all; 2600 hold it and leave at most 552, too few for
    // BitReversed.
    uint32_t heap_bytes;  // near heap size
    bool cleanup;
    const char* output;  // on standard output
};

// A 1024-point SineTable takes 2048 bytes and BitReversed 1024 more.
const FailureCase kFailures[] = {
    {"no room for SineTable", 1024, false, "Error allocating memory for Sine table.\n"},
    {"no room for BitReversed", 2600, false, "Error allocating memory for BitReversed.\n"},
    {"SineTable, with a cleanup", 1024, true, "Error allocating memory for Sine table.\n"},
    {"BitReversed, with a cleanup", 2600, true, "Error allocating memory for BitReversed.\n"},
};

TEST(FftAllocation, FailureEndsTheProgramThroughFatalExit) {
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        pc::DosConfig config;
        config.near_heap_bytes = c.heap_bytes;
        dos_board::DosPc pc(config);
        // Tells a cleanup that never ran from one that ran while the output was still empty.
        output_at_cleanup = "not run";
        machine_at_cleanup = &pc;
        set_fatal_cleanup(c.cleanup ? &recording_cleanup : nullptr);
        const std::optional<int> status = pc.run([] { build_fft_tables(1024); });
        // The hook and the pointer are cleared before `pc` goes out of scope at the end of this
        // round, so neither can reach a destroyed machine.
        set_fatal_cleanup(nullptr);
        machine_at_cleanup = nullptr;
        // An empty optional does not equal 1, so a run without an exit status fails here too.
        // EXPECT rather than ASSERT lets the state be restored after a mismatch.
        EXPECT_EQ(status, 1);
        EXPECT_EQ(pc.output(), c.output);
        EXPECT_EQ(output_at_cleanup, c.cleanup ? "" : "not run");
        // There is no fixture here to do this, and the next row must start from fresh program
        // state.
        restore_power_on_state();
    }
}

TEST(FftAllocation, SineTableFailureDoesNotTryBitReversed) {
    pc::DosConfig config;
    // One byte short of the 2048 that SineTable needs, yet well above the 1024 of BitReversed, so
    // a null BitReversed shows that the program ended at the first failure.
    config.near_heap_bytes = 2047;  // SineTable does not fit; BitReversed would
    dos_board::DosPc pc(config);
    EXPECT_EQ(pc.run([] { build_fft_tables(1024); }), 1);
    EXPECT_EQ(BitReversed, nullptr);
    restore_power_on_state();
}

}  // namespace
