// The per-frame drawing path: one 512-bin column in both scales, on a machine
// whose A000h window is real video memory, beside the same intensities from
// the plain extended-precision formulas; and the text of the info panel.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "analysis/fft.h"
#include "analysis/render.h"
#include "core/lifecycle.h"
#include "core/settings.h"
#include "display/layout.h"
#include "display/text.h"
#include "display/vesa.h"
#include "dos/dosrt.h"
#include "platform/host/machine_builder.h"

namespace {

// Each benchmark builds one of these before its timing loop, so building the machine, setting the
// mode and making the spectrum stay out of the measured time. buffer holds the 1024 interleaved
// words of 512 complex bins, and history starts as zeros.
struct BenchPc {
    std::unique_ptr<host::MachineSetup> setup;
    std::vector<int16_t> buffer = std::vector<int16_t>(1024);
    std::vector<int16_t> history = std::vector<int16_t>(512);

    BenchPc() {
        host::MachineSpec spec;
        spec.chips =
            host::Chips::only({&host::Chips::pic, &host::Chips::system_timer, &host::Chips::video,
                               &host::Chips::keyboard, &host::Chips::dos});
        // The order matters: the machine must exist before startup can take its entry registers,
        // and the state reset comes before the mode and table calls, so that it cannot undo them.
        setup = host::build_machine(spec, nullptr);
        dosrt::startup(setup->dos->entry_registers());
        reset_program_state();
        vbe_set_mode(0x103);
        clear_screen();
        build_fft_tables(1024);
        // A noisy spectrum with a few strong lines, as the loop sees one.
        std::mt19937 rng(3);
        std::normal_distribution<double> noise(0, 300);
        for (auto& v : buffer) v = int16_t(std::lround(noise(rng)));
        // Only the real word of these bins is raised, and the imaginary word keeps its noise. The
        // lookup needs the tables built above.
        for (int k : {40, 41, 120, 300}) buffer[size_t(BitReversed[k])] = 12000;
    }
    // Members are destroyed after this body, so the machine is still alive during the reset and
    // while it is being detached.
    ~BenchPc() {
        reset_program_state();
        pc::Machine::set_current(nullptr);
    }
};

// Call this after BenchPc is built, because its constructor resets the program state.
void set_mode(BenchPc& pc, bool log) {
    settings.log_mode = log;
    settings.embossed_mode = 0;
    (void)pc;
}

void BM_RenderColumn(benchmark::State& state) {
    BenchPc pc;
    set_mode(pc, state.range(0));
    int16_t x = 25;
    for (auto _ : state) {
        render_column(pc.buffer.data(), pc.history.data(), x, 599);
        // Walks columns 25 to 799 and wraps, so the cost covers 775 different screen positions.
        x = int16_t(x == 799 ? 25 : x + 1);
    }
    state.SetLabel(state.range(0) ? "log" : "linear");
}
BENCHMARK(BM_RenderColumn)->Arg(0)->Arg(1);

void BM_ColumnIntensities(benchmark::State& state) {
    BenchPc pc;
    set_mode(pc, state.range(0));
    uint16_t out[512];
    for (auto _ : state) {
        column_intensities(pc.buffer.data(), out);
        // Makes the compiler treat the array as used, so the work is not optimised away.
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(state.range(0) ? "log" : "linear");
}
BENCHMARK(BM_ColumnIntensities)->Arg(0)->Arg(1);

// The same intensities straight from the long double formulas.
void BM_ReferenceIntensities(benchmark::State& state) {
    BenchPc pc;
    const bool log = state.range(0);
    uint16_t out[512];
    for (auto _ : state) {
        for (int k = 0; k < 512; ++k) {
            int32_t re = pc.buffer[size_t(BitReversed[k])],
                    im = pc.buffer[size_t(BitReversed[k]) + 1];
            // Each square can reach 2^30, so the sum can reach 2^31, which fits only in unsigned
            // arithmetic. A raised bin gives 12000 * 12000 = 144000000 plus its noise.
            uint32_t p = uint32_t(re * re) + uint32_t(im * im);
            long double x;
            if (log) {
                // A power shifted down to zero counts as 1, so its logarithm is 0 and not minus
                // infinity.
                uint32_t q = p >> settings.log_scale_base;
                x = static_cast<long double>(settings.log_scale_factor) *
                    log2l(static_cast<long double>(q ? q : 1));
            } else {
                x = static_cast<long double>(settings.linear_scale_factor) *
                    sqrtl(static_cast<long double>(p));
            }
            // Clamps before converting: values under 0.5, and NaN through the negated test, become
            // 0, and 65535.5 or more becomes 65535, so the cast cannot wrap.
            out[k] = !(x >= 0.5L) ? 0 : x >= 65535.5L ? 65535 : uint16_t(lrintl(x));
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(log ? "log" : "linear");
}
BENCHMARK(BM_ReferenceIntensities)->Arg(0)->Arg(1);

void BM_CursorColumn(benchmark::State& state) {
    BenchPc pc;
    draw_frequency_axis();
    int16_t x = 35;
    for (auto _ : state) {
        draw_cursor_column(x, 599);
        x = int16_t(x == 799 ? 25 : x + 1);
    }
}
BENCHMARK(BM_CursorColumn);

// The FFT and the column as the analysis loop runs them: a fresh frame
// transformed, its column drawn, the cursor column moved on, so that each
// frame's screen stores pass between one transform and the next
// (`in_frame`); beside each part alone in a loop of its own, timed the same
// way. Counters: ns per FFT and per column.
double ns_between(std::chrono::steady_clock::time_point a,
                  std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::nano>(b - a).count();
}

void BM_FftAndColumn(benchmark::State& state) {
    enum { kInFrame, kFftAlone, kColumnAlone };
    const int how = int(state.range(0));
    BenchPc pc;
    set_mode(pc, false);
    draw_frequency_axis();
    const std::vector<int16_t> fresh = pc.buffer;
    std::vector<int16_t> work = fresh, transformed = fresh;
    real_fft(transformed.data());
    double fft = 0, column = 0;
    int16_t x = 25;
    for (auto _ : state) {
        using clock = std::chrono::steady_clock;
        if (how != kColumnAlone) {
            std::memcpy(work.data(), fresh.data(), fresh.size() * sizeof fresh[0]);
            const auto t0 = clock::now();
            real_fft(work.data());
            benchmark::ClobberMemory();
            fft += ns_between(t0, clock::now());
        }
        if (how != kFftAlone) {
            const auto t0 = clock::now();
            render_column(how == kInFrame ? work.data() : transformed.data(), pc.history.data(), x,
                          599);
            column += ns_between(t0, clock::now());
        }
        if (how == kInFrame) draw_cursor_column(int16_t(x == 799 ? 25 : x + 1), 599);
        x = int16_t(x == 799 ? 25 : x + 1);
    }
    const double n = double(state.iterations());
    if (how != kColumnAlone) state.counters["fft_ns"] = fft / n;
    if (how != kFftAlone) state.counters["column_ns"] = column / n;
    state.SetLabel(how == kInFrame    ? "in a frame"
                   : how == kFftAlone ? "FFT alone"
                                      : "column alone");
}
BENCHMARK(BM_FftAndColumn)->ArgName("how")->DenseRange(0, 2);

// What one window move costs the drawing code on this platform.
void BM_MapBank(benchmark::State& state) {
    BenchPc pc;
    int16_t bank = 0;
    for (auto _ : state) {
        map_bank(bank);
        window_base()[bank * 100] = 1;  // touch the new bank, as a writer does
        // Cycles through banks 0 to 7, so no iteration asks for the bank that is already mapped.
        bank = int16_t((bank + 1) & 7);
    }
}
BENCHMARK(BM_MapBank);

void BM_DrawInfoPanel(benchmark::State& state) {
    BenchPc pc;
    for (auto _ : state) draw_info_panel();
}
BENCHMARK(BM_DrawInfoPanel);

// The panel's texts alone, without clearing the band.
void BM_DrawPanelTexts(benchmark::State& state) {
    BenchPc pc;
    const struct {
        uint16_t x, y;
        const char* text;
    } texts[] = {
        {290, 20, "Sampling rate: 44100 Hz"},
        {290, 35, "FFT Length: 1024 points"},
        {260, 50, "Frequency resolution: 43.0664 Hz"},
        {20, 20, "Hamming window function"},
        {580, 20, "Gain of 0 dB per octave"},
        {20, 35, "HSV palette"},
        {20, 50, "Accel: 1"},
        {580, 50, "Amplitude mode"},
        {580, 35, "Linear amplitude scale"},
    };
    // One iteration draws all nine strings, so the time is per panel and not per string.
    for (auto _ : state)
        for (const auto& t : texts) draw_text(t.x, t.y, 1, t.text);
}
BENCHMARK(BM_DrawPanelTexts);

}  // namespace

BENCHMARK_MAIN();
