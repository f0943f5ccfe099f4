// The machine's own costs: port writes and reads per second on a bare board
// (one platform call each: the clock, due events, the interrupt check, the
// handler), and freqtide-sb as a whole on the fast clock, the analysis loop
// and the capture path alone. Each with the bus trace on (as the machine is
// built by default) and off (the hot paths test one flag and nothing else),
// for what keeping it costs.
#include <benchmark/benchmark.h>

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

// A board with the interrupt controllers only, the trace on or off.
std::unique_ptr<host::MachineSetup> bare_board(bool trace) {
    host::MachineSpec spec;
    spec.chips = host::Chips::only({&host::Chips::pic});
    spec.machine.trace = trace;
    return host::build_machine(spec, nullptr);
}

void BM_PortWrite(benchmark::State& state) {
    auto board = bare_board(state.range(0) != 0);
    pc::Machine* m = board->machine.get();
    uint8_t v = 0;
    for (auto _ : state) {
        // The slave's mask: nothing unmasked there asks for an interrupt.
        m->port_write(0xA1, v);
        v = uint8_t(v + 1) | 0x01;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_PortRead(benchmark::State& state) {
    auto board = bare_board(state.range(0) != 0);
    pc::Machine* m = board->machine.get();
    for (auto _ : state) benchmark::DoNotOptimize(m->port_read(0x21));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Runs freqtide-sb (or `program`) for 60 s of its clock on the fast clock;
// host CPU seconds per run.
void run_program(benchmark::State& state, host::ProgramEntry program) {
    double cpu = 0;
    int status = 0;
    for (auto _ : state) {
        host::MachineSpec spec;
        spec.dos.current_directory =
            bench_support::work_directory("freqtide-machine-bench", "").string();
        spec.keys = *pc::parse_key_script("{wait 60000}q", nullptr);
        spec.machine.trace = state.range(0) != 0;
        auto setup = host::build_machine(spec, host::make_input("tone:1000"));
        const double c0 = process_cpu_seconds();
        status |= host::run_program(*setup, program, {"freqtide-sb"});
        cpu += process_cpu_seconds() - c0;
    }
    if (status != 0) state.SkipWithError("the program did not end normally");
    state.counters["cpu_ms_per_run"] = cpu * 1000.0 / double(state.iterations());
}

void BM_Program(benchmark::State& state) {
    run_program(state, &freqtide_entry);
}

void BM_CaptureOnly(benchmark::State& state) {
    run_program(state, &dosrt::entry<bench_support::capture_only>);
}

BENCHMARK(BM_PortWrite)->ArgName("trace")->Arg(0)->Arg(1);
BENCHMARK(BM_PortRead)->ArgName("trace")->Arg(0)->Arg(1);
BENCHMARK(BM_Program)
    ->ArgName("trace")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_CaptureOnly)
    ->ArgName("trace")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
