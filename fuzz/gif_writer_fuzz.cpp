// The GIF writer on arbitrary screens: sizes, colour counts, resolutions,
// image rectangles and pixels from the input. Every file it says it wrote
// must decode with giflib to the same screen, colours and pixels; reading
// the pixels one by one or in runs must give the same bytes; and a sink or
// heap that fails part way gives the error code with all memory returned.
#include <gif_lib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "export/gif_writer.h"
#include "fuzz_check.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint32_t byte() { return pos < size ? data[pos++] : 0; }
    uint32_t word() { return byte() | (byte() << 8); }
};

// The screen the pixel callbacks read.
struct Screen {
    uint16_t width = 0, height = 0;
    std::vector<uint8_t> px;
    uint8_t at(uint16_t x, uint16_t y) const { return px[size_t(y) * width + x]; }
};
Screen screen;

uint16_t pixel(uint16_t x, uint16_t y) {
    if (x >= screen.width || y >= screen.height) fuzzcheck::fail("pixel asked outside the screen");
    return screen.at(x, y);
}
void read_run(void*, uint16_t x, uint16_t y, uint16_t count, uint8_t* out) {
    if (count == 0 || x + count > screen.width || y >= screen.height)
        fuzzcheck::fail("run asked outside the screen");
    std::memcpy(out, &screen.px[size_t(y) * screen.width + x], count);
}

struct Sink {
    std::vector<uint8_t> bytes;
    size_t fail_at = SIZE_MAX;  // the write that would pass this many bytes fails
};
int16_t sink_write(void* context, const uint8_t* data, uint16_t size) {
    auto* s = static_cast<Sink*>(context);
    if (s->bytes.size() + size > s->fail_at) return 1;
    s->bytes.insert(s->bytes.end(), data, data + size);
    return 0;
}

struct Heap {
    int allocations = 0;
    int fail_at = -1;  // this allocation (counted from 0) fails
    int outstanding = 0;
};
Heap heap_state;
void* heap_allocate(uint32_t size) {
    if (heap_state.allocations++ == heap_state.fail_at) return nullptr;
    ++heap_state.outstanding;
    return ::operator new(size);
}
void heap_release(void* block) {
    --heap_state.outstanding;
    ::operator delete(block);
}

struct Reader {
    const std::vector<uint8_t>* bytes;
    size_t pos;
};
int gif_read(GifFileType* gif, GifByteType* out, int n) {
    auto* r = static_cast<Reader*>(gif->UserData);
    const size_t left = r->bytes->size() - r->pos;
    const size_t take = size_t(n) < left ? size_t(n) : left;
    std::memcpy(out, r->bytes->data() + r->pos, take);
    r->pos += take;
    return int(take);
}

struct Picture {
    int16_t left, top, width, height;  // as given to gif_write_image
    uint16_t x0, y0, w, h;             // the rectangle it stands for
};

// Writes the screen; the results of create, write and close.
struct Results {
    int16_t create, write, close;
};
Results encode(Sink& sink, const Picture& p, int16_t colours, int16_t resolution,
               const std::vector<uint8_t>& rgb, bool runs) {
    const GifHeap heap{heap_allocate, heap_release};
    Results r{};
    r.create = gif_create_sink(GifSink{sink_write, &sink}, screen.width, screen.height, colours,
                               resolution, &heap);
    if (r.create == kGifOk) {
        for (size_t i = 0; i * 3 < rgb.size(); ++i)
            gif_set_colour(int16_t(i), rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]);
        r.write = runs ? gif_write_image_from(p.left, p.top, p.width, p.height,
                                              GifPixels{pixel, read_run, nullptr})
                       : gif_write_image(p.left, p.top, p.width, p.height, pixel);
    }
    // Closing after any failure must leave the writer idle and free.
    r.close = gif_close();
    return r;
}

void check_decodes(const std::vector<uint8_t>& bytes, const Picture& p, uint16_t entries,
                   int16_t resolution, const std::vector<uint8_t>& rgb) {
    Reader reader{&bytes, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, gif_read, &error);
    if (!gif) fuzzcheck::fail("giflib cannot open the file: " + std::to_string(error));
    if (DGifSlurp(gif) != GIF_OK)
        fuzzcheck::fail("giflib cannot read the file: " + std::to_string(gif->Error));
    if (gif->SWidth != screen.width || gif->SHeight != screen.height)
        fuzzcheck::fail("screen size");
    if (gif->ImageCount != 1) fuzzcheck::fail("image count " + std::to_string(gif->ImageCount));
    if (entries) {
        if (!gif->SColorMap || gif->SColorMap->ColorCount != entries)
            fuzzcheck::fail("colour table size");
        const int top = (1 << resolution) - 1;
        for (uint16_t i = 0; i < entries; ++i) {
            const GifColorType& c = gif->SColorMap->Colors[i];
            const uint8_t want[3] = {
                uint8_t(size_t(i) * 3 < rgb.size() ? rgb[i * 3] * 255 / top : 0),
                uint8_t(size_t(i) * 3 < rgb.size() ? rgb[i * 3 + 1] * 255 / top : 0),
                uint8_t(size_t(i) * 3 < rgb.size() ? rgb[i * 3 + 2] * 255 / top : 0)};
            if (c.Red != want[0] || c.Green != want[1] || c.Blue != want[2])
                fuzzcheck::fail("colour " + std::to_string(i));
        }
    } else if (gif->SColorMap) {
        fuzzcheck::fail("a colour table where none was asked for");
    }
    const SavedImage& image = gif->SavedImages[0];
    const GifImageDesc& d = image.ImageDesc;
    if (d.Left != p.x0 || d.Top != p.y0 || d.Width != p.w || d.Height != p.h || d.Interlace)
        fuzzcheck::fail("image descriptor");
    for (uint16_t y = 0; y < p.h; ++y)
        for (uint16_t x = 0; x < p.w; ++x)
            if (image.RasterBits[size_t(y) * p.w + x] !=
                screen.at(uint16_t(p.x0 + x), uint16_t(p.y0 + y)))
                fuzzcheck::fail("pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") of the image");
    DGifCloseFile(gif, &error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const uint32_t shape = in.byte();
    // Whole screens now and then; mostly small ones, which run faster.
    if ((shape & 0x90) == 0x90) {
        screen.width = uint16_t(1 + in.word() % 800);
        screen.height = uint16_t(1 + in.word() % 600);
    } else {
        screen.width = uint16_t(1 + in.byte() % 96);
        screen.height = uint16_t(1 + in.byte() % 96);
    }
    const int16_t colours = int16_t(in.word() % 257);  // 0: no table
    const int16_t resolution = int16_t(1 + in.byte() % 8);
    const uint16_t entries = colours ? uint16_t(1u << bits_for(uint16_t(colours))) : 0;
    uint16_t code_size = bits_for(entries);
    if (code_size < 2) code_size = 2;
    const uint32_t roots = 1u << code_size;

    Picture p{};
    if (shape & 1) {
        p = {-1, -1, -1, -1, 0, 0, screen.width, screen.height};
    } else {
        p.x0 = uint16_t(in.byte() % screen.width);
        p.y0 = uint16_t(in.byte() % screen.height);
        p.w = uint16_t(1 + in.byte() % (screen.width - p.x0));
        p.h = uint16_t(1 + in.byte() % (screen.height - p.y0));
        p.left = int16_t(p.x0);
        p.top = int16_t(p.y0);
        p.width = int16_t(p.w);
        p.height = int16_t(p.h);
    }

    // Colours at the resolution's range (what the DAC would hold).
    std::vector<uint8_t> rgb(size_t(in.byte() % (entries + 1)) * 3);
    for (auto& c : rgb) c = uint8_t(in.byte() % (1u << resolution));

    // Pixels: the rest of the input repeated, or random over some colours
    // (which fills the string table again and again).
    screen.px.assign(size_t(screen.width) * screen.height, 0);
    const uint32_t spread = 1 + in.byte() % roots;
    if (shape & 2) {
        std::mt19937 rng(in.word());
        for (auto& v : screen.px) v = uint8_t(rng() % spread);
    } else if (in.pos < size) {
        const size_t n = size - in.pos;
        for (size_t i = 0; i < screen.px.size(); ++i)
            screen.px[i] = uint8_t(data[in.pos + i % n] % roots);
    }

    // A sink or a heap that gives out part way, now and then.
    Sink sink;
    heap_state = Heap{};
    const uint32_t failure = shape & 0x60;
    if (failure == 0x20) sink.fail_at = in.word() * 8u;
    if (failure == 0x40) heap_state.fail_at = int(in.byte() % 5);

    const Results r = encode(sink, p, colours, resolution, rgb, shape & 4);
    if (heap_state.outstanding != 0) fuzzcheck::fail("memory kept after close");
    if (gif_writer.active) fuzzcheck::fail("the writer still active after close");
    const bool ok = r.create == kGifOk && r.write == kGifOk && r.close == kGifOk;
    if (!ok) {
        if (failure == 0)
            fuzzcheck::fail("a write without failures failed: " + std::to_string(r.create) + " " +
                            std::to_string(r.write) + " " + std::to_string(r.close));
        const int16_t want = failure == 0x20 ? kGifWriteFailed : kGifNoMemory;
        const int16_t got = r.create != kGifOk ? r.create : r.write != kGifOk ? r.write : r.close;
        if (got != want) fuzzcheck::fail("failure reported as " + std::to_string(got));
        return 0;
    }
    check_decodes(sink.bytes, p, entries, resolution, rgb);

    // The other way of reading pixels writes the same file.
    Sink other;
    heap_state = Heap{};
    const Results r2 = encode(other, p, colours, resolution, rgb, !(shape & 4));
    if (r2.create != kGifOk || r2.write != kGifOk || r2.close != kGifOk ||
        other.bytes != sink.bytes)
        fuzzcheck::fail("pixels read one by one and in runs give different files");
    return 0;
}
