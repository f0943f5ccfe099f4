#include "analysis/window.h"

#include <cmath>

#include "core/settings.h"
#include "dos/dosrt.h"
#include "dos/program_data.h"

PROGRAM_STATE int16_t* window_table = nullptr;

namespace {

constexpr int kTableEntries = 1024;

// w(n) in extended precision with the constants at the width they have in
// the formulas: 2 pi, 4 pi, 0.54, 0.46, 0.42 and 0.08 as doubles; 0.5 and
// the 2 of 2n - N as floats. The result is rounded to a double, as it is
// stored before scaling.
double coefficient(int n, int length, int window_function, double alpha) {
    const long double x = n;
    const long double len = length;
    long double w;
    switch (window_function) {
        case 1:
            w = 0.5f - 0.5f * std::cos(6.283185307179586 * x / len);
            break;
        case 2:
            w = 0.42 - 0.5f * std::cos(6.283185307179586 * x / len) +
                0.08 * std::cos(12.566370614359172 * x / len);
            break;
        case 3: {
            const long double t = (2.0f * x - len) / len;
            w = std::exp(-(alpha * (t * t)));
            break;
        }
        case 4: {
            const long double t = (2.0f * x - len) / (len + 1);
            w = 1 - t * t;
            break;
        }
        case 5: {
            const long double t = (2.0f * x - len) / (len + 1);
            w = 1 - std::fabs(t);
            break;
        }
        case 6:
            w = 1;
            break;
        default:
            w = 0.54 - 0.46 * std::cos(6.283185307179586 * x / len);
            break;
    }
    return static_cast<double>(w);
}

// Rounds half up; 1.0 gives 32767. The Blackman sum at n = 0 is a tiny
// negative number, which gives 0.
int16_t quantise(double w) {
    return static_cast<int16_t>(std::floor(static_cast<long double>(w) * 32767.0f + 0.5f));
}

// The same formulas in double: within 1e-13 of the extended ones' value
// (a few roundings of numbers up to 100, and cos and exp within an ulp).
double coefficient_in_double(int n, int length, int window_function, double alpha) {
    const double x = n;
    const double len = length;
    switch (window_function) {
        case 1:
            return 0.5 - 0.5 * std::cos(6.283185307179586 * x / len);
        case 2:
            return 0.42 - 0.5 * std::cos(6.283185307179586 * x / len) +
                   0.08 * std::cos(12.566370614359172 * x / len);
        case 3: {
            const double t = (2.0 * x - len) / len;
            return std::exp(-(alpha * (t * t)));
        }
        case 4: {
            const double t = (2.0 * x - len) / (len + 1);
            return 1 - t * t;
        }
        case 5: {
            const double t = (2.0 * x - len) / (len + 1);
            return 1 - std::fabs(t);
        }
        case 6:
            return 1;
        default:
            return 0.54 - 0.46 * std::cos(6.283185307179586 * x / len);
    }
}

// quantise(coefficient(...)). Extended precision is software on some hosts
// (the page's), where it costs microseconds an entry: the value in double
// decides unless it lies within 1e-7 of a rounding boundary, far outside
// its error even times 32767.
int16_t entry(int n, int length, int window_function, double alpha) {
    const double q = coefficient_in_double(n, length, window_function, alpha) * 32767.0 + 0.5;
    const double whole = std::floor(q);
    if (q - whole > 1e-7 && whole + 1 - q > 1e-7) return static_cast<int16_t>(whole);
    return quantise(coefficient(n, length, window_function, alpha));
}

void wait_for_key() {
    // An extended key arrives as 0 and then its scan code.
    if (dosrt::getch() == 0) dosrt::getch();
}

void write_window_file(const char* name, const int16_t* table, int n) {
    dosrt::File* f = dosrt::fopen(name, "wt");
    if (!f) {
        dosrt::printf("Error opening window output file: %s\n", name);
        wait_for_key();
        return;
    }
    // A write or close that fails has left what had the name as it was.
    for (int i = 0; i < n; ++i) dosrt::fprintf(f, "%d\n", table[i]);
    if (dosrt::fclose(f) != 0) {
        dosrt::printf("Error writing window output file: %s\n", name);
        wait_for_key();
    }
}

}  // namespace

void compute_window(int16_t* out, int n, int window_function, double alpha) {
    for (int i = 0; i < n; ++i) out[i] = entry(i, n, window_function, alpha);
}

void build_window_table() {
    int n = settings.fft_length;
    // The storage holds 1024 entries, the largest length there is.
    if (n > kTableEntries) n = kTableEntries;
    if (n < 0) n = 0;
    if (window_table) {
        compute_window(window_table, n, settings.window_function, settings.gaussian_alpha);
        if (window_output_name) write_window_file(window_output_name, window_table, n);
    }
    window_output_name = nullptr;
}
