// Compressing the 800 x 600 screen: our writer (pixels in runs, and one call
// per pixel as the 'G' command reads the screen) against giflib's encoder on
// the same pixels into memory. Counters: the file size, and for our writer
// its size relative to giflib's.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cstring>
#include <vector>

#include "tests/export/gif_fixtures.h"

namespace {

using giftest::Screen;

// `which` must be 0, 1 or 2, as nothing checks it; the same number picks the label in kNames. The
// screens are built on the first call and kept, so later benchmarks reuse the same pixels.
const Screen& screen(int which) {
    static const Screen zero = giftest::zero_screen();
    static const Screen waterfall = giftest::waterfall_screen();
    static const Screen random = giftest::random_screen();
    const Screen* all[] = {&zero, &waterfall, &random};
    return *all[which];
}
const char* kNames[] = {"zero", "waterfall", "random"};

// `context` is the vector that ours() puts in the GifSink, so the output piles up in memory and no
// disk time is measured.
int16_t to_vector(void* context, const uint8_t* data, uint16_t size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), data, data + size);
    return 0;
}

// The gif_ calls take no handle, so they share one current image and must run in this order:
// create, colours, pixels, close. `palette` needs 768 bytes, since colour 255 reads indices 765 to
// 767.
size_t ours(const Screen& s, bool by_runs, std::vector<uint8_t>& out,
            const std::vector<uint8_t>& palette) {
    out.clear();
    gif_create_sink(GifSink{to_vector, &out}, s.width, s.height, 256, 8);
    for (int i = 0; i < 256; ++i)
        gif_set_colour(int16_t(i), palette[i * 3], palette[i * 3 + 1], palette[i * 3 + 2]);
    // screen_pixel is passed without a context and finds its screen through this global; the run
    // reader gets `s` in its GifPixels.
    giftest::source_screen = &s;
    if (by_runs)
        gif_write_image_from(0, 0, -1, -1, GifPixels{nullptr, giftest::screen_run, (void*)&s});
    else
        gif_write_image(0, 0, -1, -1, giftest::screen_pixel);
    gif_close();
    return out.size();
}

// giflib takes any count other than `size` as a failed write, so the full size goes back.
int giflib_write(GifFileType* g, const GifByteType* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(g->UserData);
    out->insert(out->end(), data, data + size);
    return size;
}

// `row` must hold at least s.width bytes.
size_t giflib(const Screen& s, std::vector<uint8_t>& out, std::vector<uint8_t>& row,
              const std::vector<uint8_t>& palette) {
    out.clear();
    int error = 0;
    GifFileType* g = EGifOpen(&out, giflib_write, &error);
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = GifColorType{palette[i * 3], palette[i * 3 + 1], palette[i * 3 + 2]};
    ColorMapObject* map = GifMakeMapObject(256, colours);
    EGifPutScreenDesc(g, s.width, s.height, 8, 0, map);
    EGifPutImageDesc(g, 0, 0, s.width, s.height, false, nullptr);
    for (uint16_t y = 0; y < s.height; ++y) {
        // giflib masks the line in place, so it gets a copy.
        std::memcpy(row.data(), &s.px[size_t(y) * s.width], s.width);
        EGifPutLine(g, row.data(), s.width);
    }
    // Closing writes the trailer and frees `g`, so the size is read only afterwards. giflib copied
    // the colour map, which leaves `map` to be freed here.
    EGifCloseFile(g, &error);
    GifFreeMapObject(map);
    return out.size();
}

void BM_Ours(benchmark::State& state, bool by_runs) {
    const Screen& s = screen(int(state.range(0)));
    const auto palette = giftest::test_palette();
    std::vector<uint8_t> out, row(s.width);
    // clear() keeps the capacity, so output up to 1048576 bytes never reallocates inside the timed
    // loop.
    out.reserve(1 << 20);
    // Encoded once before timing starts; 0.9 in size_vs_giflib means a file a tenth smaller than
    // giflib's.
    const size_t reference = giflib(s, out, row, palette);
    size_t size = 0;
    for (auto _ : state) benchmark::DoNotOptimize(size = ours(s, by_runs, out, palette));
    state.SetLabel(kNames[state.range(0)]);
    state.counters["bytes"] = double(size);
    state.counters["size_vs_giflib"] = double(size) / double(reference);
    state.SetItemsProcessed(int64_t(state.iterations()) * s.width * s.height);
}

void BM_OursRuns(benchmark::State& state) {
    BM_Ours(state, true);
}
void BM_OursPerPixel(benchmark::State& state) {
    BM_Ours(state, false);
}

void BM_Giflib(benchmark::State& state) {
    const Screen& s = screen(int(state.range(0)));
    const auto palette = giftest::test_palette();
    std::vector<uint8_t> out, row(s.width);
    out.reserve(1 << 20);
    size_t size = 0;
    for (auto _ : state) benchmark::DoNotOptimize(size = giflib(s, out, row, palette));
    state.SetLabel(kNames[state.range(0)]);
    state.counters["bytes"] = double(size);
    // Items are pixels: 800 x 600 gives 480000 per iteration.
    state.SetItemsProcessed(int64_t(state.iterations()) * s.width * s.height);
}

BENCHMARK(BM_OursRuns)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursPerPixel)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Giflib)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
