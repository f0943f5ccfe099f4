// freqtide-pas as a whole, headless, on the emulated Pro Audio Spectrum with
// the fast clock: seconds of sound analysed per second of host CPU at
// 44100 Hz asked (44192 Hz mono, 45891 Hz per side in stereo sampled), 1024
// points mono and 512 stereo, accel 1 and 20, over a minute of sound (so
// that start-up, about 3 ms, weighs little). For scale, the capture path
// alone (card, 8237, interrupt handler, division copies, ring) without the
// analysis.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "bench/capture_only.h"
#include "capture/backend.h"
#include "core/capture_ring.h"
#include "core/lifecycle.h"
#include "core/program.h"
#include "core/settings.h"
#include "dos/dosrt.h"
#include "platform/host/machine_builder.h"

namespace {

using bench_support::process_cpu_seconds;

struct Run {
    double audio_seconds = 0;  // captured blocks x points / the card's rate per side
    double frames_per_block = 0;
    int status = -1;
};

Run run_program(const std::string& state_file, int seconds,
                host::ProgramEntry program = &freqtide_entry) {
    host::MachineSpec spec;
    spec.card = host::Card::ProAudioSpectrum;
    spec.dos.current_directory =
        bench_support::work_directory("freqtide-pas-bench", state_file).string();
    spec.keys = *pc::parse_key_script("{wait " + std::to_string(seconds * 1000) + "}q", nullptr);
    auto setup = host::build_machine(spec, host::make_input("tone:1000|tone:3000"));
    Run r;
    r.status = host::run_program(*setup, program, {"freqtide-pas"});
    const double per_side = setup->pas->sample_clock_hz() / (settings.stereo + 1);
    r.audio_seconds = double(ring.completed_blocks) * settings.fft_length / per_side;
    if (ring.completed_blocks > 0) r.frames_per_block = double(frame_count) / ring.completed_blocks;
    return r;
}

void report(benchmark::State& state, const Run& r, double cpu) {
    if (r.status != 0) state.SkipWithError("the program did not end normally");
    state.counters["audio_s_per_cpu_s"] = r.audio_seconds * double(state.iterations()) / cpu;
    state.counters["frames_per_block"] = r.frames_per_block;
}

void BM_FastClock(benchmark::State& state) {
    const int stereo = int(state.range(0));
    const int accel = int(state.range(1));
    const std::string ini =
        "Sample rate: 44100\nFFT length: " + std::to_string(stereo ? 512 : 1024) +
        "\nAccel factor: " + std::to_string(accel) + "\nStereo: " + std::to_string(stereo) + "\n";
    Run r;
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = process_cpu_seconds();
        r = run_program(ini, 60);
        cpu += process_cpu_seconds() - c0;
    }
    report(state, r, cpu);
}

void BM_CaptureOnly(benchmark::State& state) {
    const int stereo = int(state.range(0));
    Run r;
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = process_cpu_seconds();
        r = run_program("Stereo: " + std::to_string(stereo) + "\n", 65,
                        &dosrt::entry<bench_support::capture_only>);
        cpu += process_cpu_seconds() - c0;
    }
    report(state, r, cpu);
}

BENCHMARK(BM_FastClock)
    ->ArgNames({"stereo", "accel"})
    ->Args({0, 1})
    ->Args({0, 20})
    ->Args({1, 1})
    ->Args({1, 20})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_CaptureOnly)->ArgName("stereo")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
