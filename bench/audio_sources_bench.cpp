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

// A capture device's queue on the realtime clock, as a card pulls it: the
// device delivers 128 stereo frames at 48 kHz each 2.67 ms (a sound
// server's rhythm), the card takes a 1024-frame block each 22.5 ms in
// pulls of `pull` frames, mono (one channel resampled) or stereo.
void BM_CaptureQueue(benchmark::State& state) {
    const int channels = int(state.range(0));
    const size_t pull = size_t(state.range(1));
    double t = 0;
    host::CaptureFifo fifo(48000, true, [&t] { return t; });
    std::vector<float> delivery(2 * 128);
    for (size_t i = 0; i < delivery.size(); ++i) delivery[i] = float(i % 97) / 97.0f - 0.5f;
    std::vector<float> out(1024 * size_t(channels));
    double delivered = 0;  // device seconds
    const double block = 1024 / kSbRate;
    for (auto _ : state) {
        t += block;
        for (; delivered < t; delivered += 128 / 48000.0)
            fifo.push(delivery.data(), 128, delivered);
        for (size_t done = 0; done < 1024; done += pull)
            fifo.pull(out.data() + done * size_t(channels), pull, kSbRate, channels);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1024);
    state.counters["cpu_per_second_of_sound"] =
        benchmark::Counter(double(state.iterations()) * block,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CaptureQueue)->Args({1, 1024})->Args({1, 256})->Args({2, 1024})->Args({2, 256});

}  // namespace
BENCHMARK_MAIN();
