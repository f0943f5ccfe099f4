// Gathering one analysis frame of 1024 points from the capture ring:
// freqtide-sb's 8-bit mono blocks (gather_bench) and freqtide-pas's 16-bit
// stereo blocks in both display modes (gather_bench_pas), each at the three
// difference orders. The plain windowing loop is the reference: one
// multiply and shift per sample, from one contiguous buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "analysis/fft.h"
#include "analysis/window.h"
#include "core/capture_ring.h"
#include "core/settings.h"

namespace {

struct Frame {
    std::vector<uint8_t> blocks[4];
    std::vector<int16_t> window, lower, upper;

    explicit Frame(int channels) : window(1024), lower(1024), upper(1024) {
        for (auto& b : blocks) {
            b.resize(size_t(channels) * 2048);
            for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 37 + (i >> 3));
        }
        for (int i = 0; i < 1024; ++i) window[size_t(i)] = int16_t(16000 + (i % 512) * 32);
        settings = default_settings();
        settings.stereo = channels == 2;
        // 1024 sample frames in both builds: the stereo blocks hold as many.
        settings.fft_length = 1024;
        for (int i = 0; i < 4; ++i) {
            ring.block_data[i] = blocks[i].data();
            ring.block_full[i] = 1;
        }
        window_table = window.data();
        frame_buffer = lower.data();
        second_frame_buffer = upper.data();
        // A frame that runs on into the next block.
        ring.read_index = 3;
        ring.read_offset = int16_t(settings.fft_length * 4 / 5);
    }
};

void run_gather(benchmark::State& state, int channels, int16_t difference) {
    Frame frame(channels);
    settings.stereo_difference = difference;
    settings.difference_order = int16_t(state.range(0));
    for (auto _ : state) {
        gather_frame();
        benchmark::DoNotOptimize(frame_buffer[0]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_ReferenceWindowing(benchmark::State& state) {
    std::vector<int16_t> in(1024), w(1024), out(1024);
    for (int i = 0; i < 1024; ++i)
        in[size_t(i)] = int16_t(i * 37), w[size_t(i)] = int16_t(16000 + i);
    for (auto _ : state) {
        for (int k = 0; k < 1024; ++k)
            out[size_t(k)] = int16_t((int32_t(in[size_t(k)]) * w[size_t(k)]) >> 15);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_ReferenceWindowing);

#if defined(FREQTIDE_PAS)
void BM_GatherPasStereo(benchmark::State& state) {
    run_gather(state, 2, 0);
}
void BM_GatherPasSumDifference(benchmark::State& state) {
    run_gather(state, 2, 1);
}
void BM_GatherPasMono(benchmark::State& state) {
    run_gather(state, 1, 0);
}
BENCHMARK(BM_GatherPasStereo)->DenseRange(0, 2);
BENCHMARK(BM_GatherPasSumDifference)->DenseRange(0, 2);
BENCHMARK(BM_GatherPasMono)->DenseRange(0, 2);
#else
void BM_GatherSb(benchmark::State& state) {
    run_gather(state, 1, 0);
}
BENCHMARK(BM_GatherSb)->DenseRange(0, 2);
#endif

}  // namespace

BENCHMARK_MAIN();
