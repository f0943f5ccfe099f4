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
    for (int i = 0; i < n; ++i) out[i] = quantise(coefficient(i, n, window_function, alpha));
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
