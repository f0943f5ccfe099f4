// The window table: every window at every length against an independent
// quad-precision evaluation, the listed entries, the names, and the -W file.
#include "analysis/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/settings.h"
#include "dos/dosrt.h"
#include "support/dos_board.h"

namespace {

// Checks compute_window() and build_window_table() entry by entry. reference_entry() works out
// each expected value in quad arithmetic with its own cosine and exponential, and computed() runs
// the code under test, so whole tables can be compared at once. Written-out numbers, symmetry and
// range checks catch an error that both sides might share. The WindowBuild fixture then drives the
// program's globals on an emulated DOS PC: settings, window_table and window_output_name must be
// set before build_window_table() runs, and the tests look at the table, the file, the output and
// the keys left over.
const int kLengths[] = {64, 128, 256, 512, 1024};

// --- quad precision, by series ------------------------------------------------

using quad = __float128;

// Each Taylor term is made from the one before, with no range reduction. Arguments here stay below
// 4 pi, about 12.6, where the terms peak near 3e4, so cancellation costs about five of quad's 33
// digits and 79 terms are ample.
quad quad_cos(quad x) {
    quad term = 1, sum = 1;
    for (int k = 1; k < 80; ++k) {
        term = -term * x * x / ((2 * k - 1) * (2 * k));
        sum += term;
    }
    return sum;
}

// Sums for |x| and inverts for a negative argument, so no alternating terms cancel. At x = 1000
// the series is far from converged, but the sum is already so large that the entry is 0 either
// way; an entry above 0 needs x below about 11.1, where the series has long settled.
quad quad_exp(quad x) {
    const bool negative = x < 0;
    if (negative) x = -x;
    quad term = 1, sum = 1;
    for (int k = 1; k < 120; ++k) {
        term = term * x / k;
        sum += term;
    }
    return negative ? 1 / sum : sum;
}

quad quad_abs(quad x) {
    return x < 0 ? -x : x;
}

// w(n) with the stated constants, then rounded to a double and scaled.
int16_t reference_entry(int window, int n, int length, double alpha) {
    const quad x = n, len = length;
    // These stay double literals widened to quad. A more exact pi would bring Hanning to 0.5 at
    // N/4 and change that entry from 16383 to 16384.
    const quad two_pi = 6.283185307179586, four_pi = 12.566370614359172;
    quad w;
    switch (window) {
        case 1:
            w = quad(0.5) - quad(0.5) * quad_cos(two_pi * x / len);
            break;
        case 2:
            w = quad(0.42) - quad(0.5) * quad_cos(two_pi * x / len) +
                quad(0.08) * quad_cos(four_pi * x / len);
            break;
        case 3: {
            // t runs from -1 at n = 0 to 0 at N/2, so the first entry is exp(-alpha) and the
            // middle one is 1.
            const quad t = (2 * x - len) / len;
            w = quad_exp(-quad(alpha) * t * t);
            break;
        }
        case 4: {
            // Dividing by N + 1 keeps the ends above zero: for N = 64 and n = 0, t is -64/65, w is
            // 129/4225 or 0.0305, and the entry is 1000.
            const quad t = (2 * x - len) / (len + 1);
            w = 1 - t * t;
            break;
        }
        case 5:
            w = 1 - quad_abs((2 * x - len) / (len + 1));
            break;
        case 6:
            w = 1;
            break;
        // Window 0 and every number outside 1 to 6 end up here as Hamming.
        default:
            w = quad(0.54) - quad(0.46) * quad_cos(two_pi * x / len);
            break;
    }
    const double rounded = static_cast<double>(w);
    // A 53-bit double times the 15-bit 32767 fits in quad's 113 bits, so the product is exact and
    // adds no rounding of its own.
    quad scaled = quad(rounded) * 32767 + quad(0.5);
    long whole = static_cast<long>(scaled);  // truncation; floor for the negatives
    // The cast goes toward zero, so -0.3 gives 0 and is lowered to -1 here; positive values are
    // left as they are.
    if (quad(whole) > scaled) --whole;
    return int16_t(whole);
}

std::vector<int16_t> computed(int window, int n, double alpha = 1.0) {
    std::vector<int16_t> out(n);
    compute_window(out.data(), n, window, alpha);
    return out;
}

TEST(WindowTable, EveryWindowAndLengthMatchesQuadPrecision) {
    struct Window {
        int function;
        double alpha;
    };
    // Gaussians over a wide range of alphas: the table is computed in double
    // and must still round as the extended formula does.
    const Window windows[] = {{0, 1},     {1, 1},   {2, 1},   {3, 1},  {3, 0.5}, {3, 3},
                              {3, 0.001}, {3, 2.5}, {3, 7.3}, {3, 10}, {3, 100}, {3, 1000},
                              {4, 1},     {5, 1},   {6, 1},   {9, 1}};
    for (const Window& w : windows) {
        for (int n : kLengths) {
            SCOPED_TRACE("window " + std::to_string(w.function) + " alpha " +
                         std::to_string(w.alpha) + " N=" + std::to_string(n));
            // Comparing whole vectors without stopping lets one run report each failing
            // combination of the 16 windows and 5 lengths.
            std::vector<int16_t> expected(n);
            for (int i = 0; i < n; ++i) expected[i] = reference_entry(w.function, i, n, w.alpha);
            EXPECT_EQ(computed(w.function, n, w.alpha), expected);
        }
    }
}

TEST(WindowTable, ListedEntries) {
    struct Entry {
        const char* what;
        int window, n, index, value;
    };
    // These numbers do not pass through reference_entry(). Hamming at 0, for instance, is 0.08 *
    // 32767 = 2621.36, plus 0.5, cut to 2621; Parzen 1024 is 32767/1025 = 31.97, which rounds up
    // to 32.
    const Entry entries[] = {
        {"Hamming minimum", 0, 1024, 0, 2621},
        {"Hamming maximum", 0, 1024, 512, 32767},
        {"Hanning minimum", 1, 64, 0, 0},
        {"Hanning maximum", 1, 64, 32, 32767},
        {"Blackman below zero", 2, 64, 0, 0},
        {"Blackman maximum", 2, 1024, 512, 32767},
        {"Gaussian exp(-1)", 3, 64, 0, 12054},
        {"Gaussian maximum", 3, 64, 32, 32767},
        {"Welch 64", 4, 64, 0, 1000},
        {"Welch 1024", 4, 1024, 0, 64},
        {"Parzen 64", 5, 64, 0, 504},
        {"Parzen 1024", 5, 1024, 0, 32},
        {"unknown window is Hamming", 9, 1024, 0, 2621},
    };
    // The default alpha of 1 applies, which is what makes the first Gaussian entry exp(-1).
    for (const Entry& e : entries) EXPECT_EQ(computed(e.window, e.n)[e.index], e.value) << e.what;
}

TEST(WindowTable, ShapesAndRange) {
    for (int n : kLengths) {
        SCOPED_TRACE(n);
        EXPECT_EQ(computed(6, n), std::vector<int16_t>(n, 32767));
        EXPECT_EQ(computed(9, n), computed(0, n));
        EXPECT_EQ(computed(-1, n), computed(0, n));
        // The cosine windows are periodic and symmetric about N/2, except
        // where Hanning meets 16383.5 exactly: 2 pi as a double lies below
        // 2 pi, so cos comes out just above 0 at N/4 and just below at 3N/4.
        for (int window = 0; window <= 2; ++window) {
            const std::vector<int16_t> w = computed(window, n);
            // Entry 0 has its mirror at index n, one past the table, so the comparison starts at
            // 1.
            for (int i = 1; i < n; ++i) {
                if (window == 1 && (i == n / 4 || i == 3 * n / 4)) continue;
                ASSERT_EQ(w[i], w[n - i]) << "window " << window << " n " << i;
            }
            if (window == 1) {
                // At N/4, w is about 3e-17 under 0.5 and rounds to the next double below it, so
                // the scaled sum falls just short of 16384. At 3N/4 it lies just above 0.5 and
                // reaches 16384.
                EXPECT_EQ(w[n / 4], 16383);
                EXPECT_EQ(w[3 * n / 4], 16384);
            }
        }
        for (int window = 0; window <= 6; ++window) {
            for (int16_t v : computed(window, n)) {
                // A full-scale entry is 32767 + 0.5 cut to 32767, the top of int16_t; a value
                // rounded past it would wrap and show up as negative.
                ASSERT_GE(v, 0);
                ASSERT_LE(v, 32767);
            }
        }
    }
}

TEST(WindowTable, Names) {
    const char* const names[] = {"Hamming", "Hanning", "Blackman",   "Gaussian",
                                 "Welch",   "Parzen",  "Rectangular"};
    for (int i = 0; i < 7; ++i) EXPECT_STREQ(window_name(int16_t(i)), names[i]);
    EXPECT_STREQ(window_name(9), "Hamming");
    EXPECT_STREQ(window_name(-1), "Hamming");
}

// --- building from the settings, and the -W file ------------------------------------

class WindowBuild : public ::testing::Test {
  protected:
    void SetUp() override {
        settings = Settings{};
        settings.fft_length = 256;
        settings.window_function = 1;
        settings.gaussian_alpha = 1.0;
        window_output_name = nullptr;
        // Room for 1024 entries, the longest length tested, so a test may raise fft_length without
        // allocating again.
        window_table = static_cast<int16_t*>(dosrt::malloc(1024 * sizeof(int16_t)));
        ASSERT_NE(window_table, nullptr);
    }
    void TearDown() override {
        // The globals outlive the fixture and its PC, so a pointer left here would reach the next
        // test.
        window_table = nullptr;
        window_output_name = nullptr;
    }
    // Binary mode keeps the carriage returns visible to the comparison; a file that is missing
    // reads as an empty string.
    std::string host_file(const std::string& name) const {
        std::ifstream in(pc_.directory() / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    dos_board::DosPc pc_;
};

TEST_F(WindowBuild, FillsTheTableFromTheSettings) {
    // All three settings differ from those of SetUp(), so a build that ignored one of them would
    // not match.
    settings.window_function = 3;
    settings.gaussian_alpha = 2.5;
    settings.fft_length = 512;
    build_window_table();
    EXPECT_EQ(std::vector<int16_t>(window_table, window_table + 512), computed(3, 512, 2.5));
}

TEST_F(WindowBuild, WritesTheFileOnceAsDosText) {
    window_output_name = "WIN.TXT";
    build_window_table();
    // Clearing the name is what makes the file a one-time output: the second build below finds no
    // name to write to.
    EXPECT_EQ(window_output_name, nullptr);
    std::string expected;
    for (int16_t v : computed(1, 256)) expected += std::to_string(v) + "\r\n";
    EXPECT_EQ(host_file("WIN.TXT"), expected);
    EXPECT_TRUE(expected.starts_with("0\r\n"));
    EXPECT_EQ(pc_.output(), "");

    // A later build (the W key) leaves the file alone.
    std::filesystem::remove(pc_.directory() / "WIN.TXT");
    settings.window_function = 6;
    build_window_table();
    EXPECT_FALSE(std::filesystem::exists(pc_.directory() / "WIN.TXT"));
    // Hanning starts with 0, so 32767 here shows that the second build did refill the table.
    EXPECT_EQ(window_table[0], 32767);
}

TEST_F(WindowBuild, UnopenableFileIsReportedAndOneKeyIsRead) {
    // An extended key (two codes) then a plain one: only the first is taken.
    pc_.keyboard().push_key(pc::keys::kUp);
    pc_.keyboard().push_key(pc::keys::for_char('x'));
    window_output_name = "NOSUCH\\WIN.TXT";
    build_window_table();
    EXPECT_EQ(pc_.output(), "Error opening window output file: NOSUCH\\WIN.TXT\n");
    EXPECT_EQ(window_output_name, nullptr);
    // Had only the first code of the arrow key been read, its second code would come back here
    // instead of 'x'.
    EXPECT_EQ(dosrt::getch(), 'x');
    // The failed open does not cost the table: it is filled as usual.
    EXPECT_EQ(std::vector<int16_t>(window_table, window_table + 256), computed(1, 256));
}

}  // namespace
