// The fixed-point real FFT against FFTW's single-precision real FFT
// (r2c, FFTW_MEASURE, out of place) for every length the program uses.
// fft_ratio/1024 times both alternately in one loop and reports how many
// times longer our transform takes.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "analysis/fft.h"
#include "dos/dosrt.h"
#include "platform/host/machine_builder.h"

namespace {

// The tables come from the program's near heap, so a machine with DOS runs
// underneath.
class Pc {
  public:
    // Enough of a PC for the tables: the interrupt controllers, the timer,
    // the keyboard and DOS, with the C runtime started.
    Pc() {
        host::MachineSpec spec;
        spec.chips = host::Chips::only({&host::Chips::pic, &host::Chips::system_timer,
                                        &host::Chips::keyboard, &host::Chips::dos});
        setup_ = host::build_machine(spec, nullptr);
        dosrt::startup(setup_->dos->entry_registers());
    }

  private:
    std::unique_ptr<host::MachineSetup> setup_;
};

std::vector<int16_t> frame(int n) {
    std::mt19937 rng(n);
    std::uniform_int_distribution<int> value(-16383, 16383);
    std::vector<int16_t> x(n);
    for (auto& v : x) v = int16_t(value(rng));
    return x;
}

struct Fftw {
    explicit Fftw(int n) : in(fftwf_alloc_real(n)), out(fftwf_alloc_complex(n / 2 + 1)) {
        plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
        const std::vector<int16_t> x = frame(n);
        for (int i = 0; i < n; ++i) in[i] = x[i];
    }
    ~Fftw() {
        fftwf_destroy_plan(plan);
        fftwf_free(in);
        fftwf_free(out);
    }
    float* in;
    fftwf_complex* out;
    fftwf_plan plan;
};

void real_fft_bench(benchmark::State& state) {
    const int n = int(state.range(0));
    Pc pc;
    build_fft_tables(int16_t(n));
    std::vector<int16_t> x = frame(n);
    // The timing does not depend on the data, so the buffer is transformed
    // over and over in place.
    for (auto _ : state) {
        real_fft(x.data());
        benchmark::ClobberMemory();
    }
    free_fft_tables();
}
BENCHMARK(real_fft_bench)->Name("real_fft")->RangeMultiplier(2)->Range(64, 1024);

void fftw_bench(benchmark::State& state) {
    Fftw f(int(state.range(0)));
    for (auto _ : state) {
        fftwf_execute(f.plan);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(fftw_bench)->Name("fftwf_r2c")->RangeMultiplier(2)->Range(64, 1024);

// Both transforms in turn, batches of 64, each batch timed on its own.
void ratio_bench(benchmark::State& state) {
    const int n = int(state.range(0));
    Pc pc;
    build_fft_tables(int16_t(n));
    Fftw f(n);
    std::vector<int16_t> x = frame(n);
    using clock = std::chrono::steady_clock;
    clock::duration ours{}, theirs{};
    constexpr int kBatch = 64;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < kBatch; ++i) {
            real_fft(x.data());
            benchmark::ClobberMemory();
        }
        const auto t1 = clock::now();
        for (int i = 0; i < kBatch; ++i) {
            fftwf_execute(f.plan);
            benchmark::ClobberMemory();
        }
        const auto t2 = clock::now();
        ours += t1 - t0;
        theirs += t2 - t1;
    }
    const double batches = double(state.iterations()) * kBatch;
    state.counters["fixed_ns"] = std::chrono::duration<double, std::nano>(ours).count() / batches;
    state.counters["fftw_ns"] = std::chrono::duration<double, std::nano>(theirs).count() / batches;
    state.counters["ratio"] = double(ours.count()) / double(theirs.count());
    free_fft_tables();
}
BENCHMARK(ratio_bench)->Name("fft_ratio")->Arg(1024)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
