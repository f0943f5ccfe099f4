// The synthesised inputs as a card pulls them: host CPU per second of sound
// for the demo signal, against a single tone for scale, mono and stereo, in
// the Sound Blaster's 512-frame blocks at its "44100" (45454 Hz).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/host/audio_sources.h"
#include "platform/host/config.h"

namespace {

constexpr double kSbRate = 1000000.0 / 22;
constexpr size_t kBlock = 512;

std::unique_ptr<pc::AudioInput> source(const char* text) {
    std::string err;
    auto spec = host::parse_input(text, &err);
    if (!spec) return nullptr;
    return host::make_audio_input(*spec, pc::ClockMode::Fast, &err);
}

void read_blocks(benchmark::State& state, const char* text) {
    const int channels = int(state.range(0));
    auto in = source(text);
    if (!in) {
        state.SkipWithError("no source");
        return;
    }
    std::vector<float> buf(kBlock * size_t(channels));
    for (auto _ : state) {
        in->read(buf.data(), kBlock, channels, kSbRate);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBlock));
    // Host CPU seconds per second of sound.
    state.counters["cpu_per_second_of_sound"] =
        benchmark::Counter(double(state.iterations()) * kBlock / kSbRate,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Demo(benchmark::State& state) {
    read_blocks(state, "demo");
}
void BM_Tone(benchmark::State& state) {
    read_blocks(state, "tone:1000");
}
BENCHMARK(BM_Demo)->Arg(1)->Arg(2);
BENCHMARK(BM_Tone)->Arg(1)->Arg(2);

}  // namespace
BENCHMARK_MAIN();
