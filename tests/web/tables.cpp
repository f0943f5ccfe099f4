// Every table the program computes for itself, and the samples the cards
// take from the signals the host synthesises, as one line each: a name, a count and a 64-bit hash
// of the values. Built natively and as WebAssembly; the two outputs must be the same line for line
// (the browser build's `long double` is IEEE quad in software where the native one is the x87's 80
// bits, and its maths library is another, so a table could come out one integer apart).
//
// The squared magnitudes the intensity formulas are checked at include the
// points where a formula crosses a rounding boundary; they are found with
// IEEE double operations alone (+ - * / and sqrt are correctly rounded on
// both builds), so both builds check the same points.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/fft.h"
#include "analysis/render.h"
#include "analysis/window.h"
#include "display/palette.h"
#include "dos/dosrt.h"
#include "platform/host/audio_sources.h"
#include "platform/host/config.h"
#include "platform/host/machine_builder.h"
#include "support/scale_factors.h"

namespace {

struct Hash {
    uint64_t h = 1469598103934665603ull;
    uint64_t n = 0;
    void add(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 1099511628211ull;
        }
        ++n;
    }
    void line(const std::string& name) const {
        std::printf("%s %llu %016llx\n", name.c_str(), static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(h));
    }
};

// 2^x with + - * and ldexp only: the same double on every build.
double exp2_plain(double x) {
    double whole = std::floor(x);
    double r = (x - whole) * 0.6931471805599453;  // ln 2
    double term = 1, sum = 1;
    for (int k = 1; k < 30; ++k) {
        term = term * r / k;
        sum += term;
    }
    return std::ldexp(sum, int(whole));
}

void around(std::vector<uint32_t>* out, double centre, double lowest, double highest) {
    if (!(centre >= lowest - 2) || centre > highest + 2) return;
    double f = std::floor(centre);
    for (double p = f - 2; p <= f + 2; ++p)
        if (p >= lowest && p <= highest) out->push_back(uint32_t(p));
}

void intensities() {
    constexpr double kMaxP = 4294967295.0;
    Hash lin, log;
    uint64_t rng = 0x9E3779B97F4A7C15ull;
    auto next = [&rng] {
        rng ^= rng >> 12;
        rng ^= rng << 25;
        rng ^= rng >> 27;
        return uint32_t((rng * 0x2545F4914F6CDD1Dull) >> 32);
    };
    for (float start : {4.0f, 20.0f}) {
        for (float factor : test_support::reachable_factors(start)) {
            std::vector<uint32_t> ps, qs;
            const double top = std::min(65535.0, double(factor) * std::sqrt(kMaxP));
            for (int k = 0; k <= 2000 && k <= top; ++k) {
                double root = (k + 0.5) / double(factor);
                around(&ps, root * root, 0, kMaxP);
            }
            const double log_top = std::min(65535.0, double(factor) * 32);
            for (int k = 0; k <= 2000 && k <= log_top; ++k)
                around(&qs, exp2_plain((k + 0.5) / double(factor)), 1, kMaxP / 2);
            for (int i = 0; i < 200; ++i) ps.push_back(next());
            for (uint32_t p : ps) lin.add(linear_intensity(factor, p), 2);
            for (uint32_t q : qs)
                for (int16_t base : {int16_t(0), int16_t(1), int16_t(4)}) {
                    if (base > 0 && q > (0xFFFFFFFFu >> base)) continue;
                    log.add(log_intensity(factor, base, q << base), 2);
                }
        }
    }
    // Every P below 2^18 at the default factors.
    for (uint32_t p = 0; p < (1u << 18); ++p) {
        lin.add(linear_intensity(4.0f, p), 2);
        log.add(log_intensity(20.0f, 0, p), 2);
    }
    lin.line("intensity-linear");
    log.line("intensity-log");
}

void fft_tables() {
    for (int n = 4; n <= 1024; n *= 2) {
        build_fft_tables(int16_t(n));
        Hash h;
        for (int i = 0; i < n; ++i) h.add(uint16_t(SineTable[i]), 2);
        for (int i = 0; i < n / 2; ++i) h.add(uint16_t(BitReversed[i]), 2);
        h.line("fft-" + std::to_string(n));
    }
    free_fft_tables();
}

// The transform's words for frames of every length: the page's
// WebAssembly build vectorises it its own way, and must give the same.
void transforms() {
    for (int n = 4; n <= 1024; n *= 2) {
        build_fft_tables(int16_t(n));
        Hash h;
        uint32_t seed = uint32_t(n);
        std::vector<int16_t> x(static_cast<size_t>(n));
        for (int frame = 0; frame < 64; ++frame) {
            // Random words at full scale and quieter, and the extremes.
            const int shift = frame % 4 * 4;
            for (auto& v : x) {
                seed = seed * 1664525u + 1013904223u;
                v = int16_t(int16_t(seed >> 16) >> shift);
            }
            if (frame == 1) std::fill(x.begin(), x.end(), int16_t(-32768));
            if (frame == 2)
                for (int i = 0; i < n; ++i) x[size_t(i)] = int16_t(i & 1 ? 32767 : -32768);
            real_fft(x.data());
            for (int16_t v : x) h.add(uint16_t(v), 2);
        }
        h.line("transform-" + std::to_string(n));
    }
    free_fft_tables();
}

void windows() {
    std::vector<int16_t> w(1024);
    const double alphas[] = {0.001, 0.25, 0.5, 1.0, 2.0, 2.5, 3.0, 3.5, 5.0, 10.0, 100.0};
    for (int f = 0; f <= 6; ++f) {
        Hash h;
        for (int n = 2; n <= 1024; n *= 2)
            for (double alpha : alphas) {
                if (f != 3 && alpha != 1.0) continue;  // only the Gaussian has an alpha
                compute_window(w.data(), n, f, alpha);
                for (int i = 0; i < n; ++i) h.add(uint16_t(w[i]), 2);
            }
        h.line("window-" + std::to_string(f));
    }
}

void palettes() {
    for (int16_t p = 0; p <= 6; ++p) {
        PaletteTable t;
        std::memset(&t, 0, sizeof t);
        make_palette(&t, p);
        Hash h;
        for (auto& rgb : t.rgb)
            for (uint8_t c : rgb) h.add(c, 1);
        h.line(std::string("palette-") + palette_name(p));
    }
}

// What the cards hear from the generators: 20 s of each at rates the two
// cards sample at, as the Sound Blaster's 8-bit codes and the Pro Audio
// Spectrum's 16-bit samples (the signals themselves, in float, may differ
// in their last bit: the two maths libraries round sin, cos, pow and exp
// each in its own way, within an ulp).
void signals() {
    const char* inputs[] = {
        "tone:1000", "tone:12345.6:0.9",        "sweep:100:16000:8", "noise:0.3",
        "demo",      "tone:440|sweep:50:5000:3"};
    for (const char* text : inputs) {
        for (double rate : {44100.0, 45454.545454545456, 22050.0, 8000.0, 44191.0}) {
            for (int channels : {1, 2}) {
                auto in = host::make_input(text, pc::ClockMode::Fast);
                Hash sb, pas;
                std::vector<float> buf(1024 * size_t(channels));
                for (double t = 0; t < 20; t += 1024 / rate) {
                    in->read(buf.data(), 1024, channels, rate);
                    for (float x : buf) {
                        float v = (x == x ? x : 0.0f) * 128.0f + 128.5f;
                        sb.add(uint8_t(int(std::min(255.0f, std::max(0.0f, v)))), 1);
                        double d = std::clamp(double(x) * 32767.0, -32768.0, 32767.0);
                        pas.add(uint16_t(int16_t(std::nearbyint(d))), 2);
                    }
                }
                char name[128];
                std::snprintf(name, sizeof name, "signal-%s-%.0f-%d", text, rate, channels);
                sb.line(std::string(name) + "-sb");
                pas.line(std::string(name) + "-pas");
            }
        }
    }
}

}  // namespace

int main() {
    host::MachineSpec spec;
    spec.chips = host::Chips::only(
        {&host::Chips::pic, &host::Chips::system_timer, &host::Chips::keyboard, &host::Chips::dos});
    auto board = host::build_machine(spec, nullptr);
    dosrt::startup(board->dos->entry_registers());
    fft_tables();
    transforms();
    windows();
    palettes();
    intensities();
    signals();
    return 0;
}
