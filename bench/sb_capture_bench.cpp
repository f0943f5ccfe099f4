// freqtide-sb as a whole, headless, on the emulated Sound Blaster: with the
// fast clock, seconds of sound analysed per second of host CPU (1024 points
// at 44100 Hz asked, 45454 Hz sampled, accel 1 and 20); with the realtime
// clock, host CPU per minute of live display at the defaults. For scale, the
// capture path alone (card, 8237, interrupt handler, ring) without analysis.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "capture/backend.h"
#include "capture/sb/dsp.h"
#include "core/capture_ring.h"
#include "core/lifecycle.h"
#include "core/program.h"
#include "core/settings.h"
#include "dos/dosrt.h"
#include "platform/host/machine_builder.h"

namespace {

using bench_support::process_cpu_seconds;

struct Run {
    double virtual_seconds = 0;
    double audio_seconds = 0;  // captured blocks x points / card rate
    double frames_per_block = 0;
    int status = -1;
};

// Capture and the ring service of the analysis loop, every full block taken
// at once: what the Sound Blaster path costs without the analysis.
int capture_only(int, char**, char**) {
    reset_program_state();
    settings.sample_rate = 44100;
    settings.fft_length = 1024;
    allocate_buffers();
    capture_start();
    while (dosrt::clock_ms() < 20000) {
        if (ring.arm_index == ring.fill_index || ring.block_armed[ring.fill_index] == 0) {
            arm_next_block();
            if (ring.arm_index == ring.read_index) {
                ring.block_full[ring.read_index] = 0;
                ring.read_index = int16_t((ring.read_index + 1) & 3);
            }
        }
        while (ring.block_full[ring.read_index] == 0) dosrt::idle();
        ring.block_full[ring.read_index] = 0;
        ring.read_index = int16_t((ring.read_index + 1) & 3);
    }
    capture_stop();
    return 0;
}

Run run_program(pc::ClockMode clock, const std::string& state_file, int seconds,
                host::ProgramEntry program = &freqtide_entry, const char* input = "tone:1000") {
    host::MachineSpec spec;
    spec.machine.clock = clock;
    spec.dos.current_directory =
        bench_support::work_directory("freqtide-sb-bench", state_file).string();
    spec.keys = *pc::parse_key_script("{wait " + std::to_string(seconds * 1000) + "}q", nullptr);
    auto setup = host::build_machine(spec, host::make_input(input, clock));
    Run r;
    r.status = host::run_program(*setup, program, {"freqtide-sb"});
    r.virtual_seconds = double(setup->machine->now()) / double(pc::kSecond);
    // The card's clock while it ran (the stop leaves the DSP at its reset
    // time constant).
    const double rate = 1000000.0 / (256 - time_constant_for_rate(settings.sample_rate));
    r.audio_seconds = double(ring.completed_blocks) * settings.fft_length / rate;
    if (ring.completed_blocks > 0) r.frames_per_block = double(frame_count) / ring.completed_blocks;
    return r;
}

void BM_FastClock(benchmark::State& state) {
    const int accel = int(state.range(0));
    const std::string ini =
        "SAMPLE RATE: 44100\nFFT LENGTH: 1024\nACCEL FACTOR: " + std::to_string(accel) + "\n";
    Run r;
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = process_cpu_seconds();
        r = run_program(pc::ClockMode::Fast, ini, 20);
        cpu += process_cpu_seconds() - c0;
    }
    if (r.status != 0) state.SkipWithError("the program did not end normally");
    const double n = double(state.iterations());
    state.counters["audio_s_per_cpu_s"] = r.audio_seconds * n / cpu;
    state.counters["frames_per_block"] = r.frames_per_block;
    state.counters["virtual_s"] = r.virtual_seconds;
}

void BM_CaptureOnly(benchmark::State& state) {
    Run r;
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = process_cpu_seconds();
        r = run_program(pc::ClockMode::Fast, "", 25, &dosrt::entry<capture_only>);
        cpu += process_cpu_seconds() - c0;
    }
    if (r.status != 0) state.SkipWithError("the program did not end normally");
    state.counters["audio_s_per_cpu_s"] = r.audio_seconds * double(state.iterations()) / cpu;
}

void BM_RealtimeClock(benchmark::State& state) {
    const int seconds = 10;
    Run r;
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = process_cpu_seconds();
        // The defaults of a headless host: the demo signal.
        r = run_program(pc::ClockMode::Realtime, "", seconds, &freqtide_entry, "demo");
        cpu += process_cpu_seconds() - c0;
    }
    if (r.status != 0) state.SkipWithError("the program did not end normally");
    state.counters["cpu_s_per_minute"] = cpu / double(state.iterations()) / r.virtual_seconds * 60;
    state.counters["virtual_s"] = r.virtual_seconds;
}

BENCHMARK(BM_FastClock)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CaptureOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealtimeClock)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
