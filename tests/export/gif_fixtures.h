// Screens, sinks, heaps and readers shared by the GIF writer tests.
#pragma once

#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "export/gif_writer.h"

namespace giftest {

constexpr uint16_t kWidth = 800;
constexpr uint16_t kHeight = 600;

struct Screen {
    uint16_t width = kWidth;
    uint16_t height = kHeight;
    std::vector<uint8_t> px = std::vector<uint8_t>(size_t(kWidth) * kHeight);
    uint8_t at(uint16_t x, uint16_t y) const { return px[size_t(y) * width + x]; }
    uint8_t& at(uint16_t x, uint16_t y) { return px[size_t(y) * width + x]; }
};

inline Screen zero_screen() {
    return Screen{};
}

inline Screen random_screen(uint32_t seed = 1, uint16_t width = kWidth, uint16_t height = kHeight,
                            unsigned colours = 256) {
    Screen s;
    s.width = width;
    s.height = height;
    s.px.assign(size_t(width) * height, 0);
    std::mt19937 rng(seed);
    for (auto& p : s.px) p = uint8_t(rng() % colours);
    return s;
}

// What the analyser shows: an information panel of white text on black, a
// frequency axis on the left, and the waterfall of colour indices 3..255 with
// a noise floor, steady tones, a sweep with a harmonic, a loud burst, time
// marks and the grey cursor column with the cleared columns ahead of it.
inline Screen waterfall_screen() {
    Screen s;
    std::mt19937 rng(7);
    auto glyph_row = [&](uint16_t x0, uint16_t y0, int chars) {
        for (int c = 0; c < chars; ++c) {
            if (rng() % 6 == 0) continue;  // blanks between words
            for (int gy = 2; gy < 14; ++gy) {
                uint32_t bits = rng();
                for (int gx = 0; gx < 7; ++gx)
                    if ((bits >> gx) % 3 == 0)
                        s.at(uint16_t(x0 + c * 8 + gx), uint16_t(y0 + gy)) = 1;
            }
        }
    };
    for (uint16_t line = 0; line < 4; ++line) glyph_row(8, uint16_t(4 + line * 20), 90);
    for (uint16_t x = 0; x < kWidth; ++x) s.at(x, 86) = 1;
    for (uint16_t y = 100; y < kHeight; y += 40) {
        glyph_row(0, uint16_t(y - 8), 4);
        for (uint16_t x = 40; x < 48; ++x) s.at(x, y) = 1;
    }
    const uint16_t cursor = 410;
    for (uint16_t x = 48; x < kWidth; ++x) {
        if (x % 60 == 0) s.at(x, 89) = 1;
        if (x == cursor) {
            for (uint16_t y = 90; y < kHeight; ++y) s.at(x, y) = 2;
            continue;
        }
        if (x > cursor && x <= cursor + 9) continue;
        const int sweep = 590 - int((x * 3) % 480);
        const bool burst = x >= 300 && x < 340;
        for (uint16_t y = 90; y < kHeight; ++y) {
            int v = 20 + int(rng() % 26) + (kHeight - y) / 20;
            if (burst) v += 70;
            if (y == 550 || y == 551 || y == 480 || y == 400) v = 200 + int(rng() % 40);
            if (std::abs(int(y) - sweep) <= 1 || std::abs(int(y) - (2 * sweep - 600)) == 0)
                v = 230 + int(rng() % 20);
            s.at(x, y) = uint8_t(v < 3 ? 3 : v > 255 ? 255 : v);
        }
    }
    return s;
}

// A colour table in which every entry differs, at 8 bits per primary.
inline std::vector<uint8_t> test_palette() {
    std::vector<uint8_t> p(768);
    for (int i = 0; i < 256; ++i) {
        p[i * 3] = uint8_t(i);
        p[i * 3 + 1] = uint8_t(255 - i);
        p[i * 3 + 2] = uint8_t(i * 7 + 3);
    }
    return p;
}

// A sink into memory that can be told to fail at its n-th call (1-based).
struct MemorySink {
    std::vector<uint8_t> bytes;
    int calls = 0;
    int fail_at = 0;
    static int16_t write(void* context, const uint8_t* data, uint16_t size) {
        auto* s = static_cast<MemorySink*>(context);
        if (++s->calls == s->fail_at) return 1;
        s->bytes.insert(s->bytes.end(), data, data + size);
        return 0;
    }
    GifSink sink() { return GifSink{write, this}; }
};

// A host heap that counts its blocks and can refuse its n-th request.
struct CountingHeap {
    static inline int live = 0;
    static inline int requests = 0;
    static inline int fail_at = 0;
    static void* allocate(uint32_t size) {
        if (++requests == fail_at) return nullptr;
        ++live;
        return std::malloc(size);
    }
    static void release(void* block) {
        --live;
        std::free(block);
    }
    static GifHeap heap(int fail = 0) {
        live = 0;
        requests = 0;
        fail_at = fail;
        return GifHeap{allocate, release};
    }
};

// The per-pixel source reads this screen.
inline const Screen* source_screen = nullptr;
inline uint16_t screen_pixel(uint16_t x, uint16_t y) {
    return source_screen->at(x, y);
}
inline void screen_run(void* context, uint16_t x, uint16_t y, uint16_t count, uint8_t* out) {
    auto* s = static_cast<const Screen*>(context);
    std::memcpy(out, &s->px[size_t(y) * s->width + x], count);
}

struct Encoded {
    std::vector<uint8_t> bytes;
    int16_t create = -1, image = -1, close = -1;
};

// The 'G' command's sequence onto a memory sink.
inline Encoded encode(const Screen& s, bool by_runs, const std::vector<uint8_t>& palette,
                      int16_t colours = 256, int16_t resolution = 8) {
    MemorySink sink;
    Encoded e;
    e.create = gif_create_sink(sink.sink(), s.width, s.height, colours, resolution);
    for (int i = 0; i < 256 && size_t(i) * 3 + 2 < palette.size(); ++i)
        gif_set_colour(int16_t(i), palette[i * 3], palette[i * 3 + 1], palette[i * 3 + 2]);
    source_screen = &s;
    if (by_runs)
        e.image = gif_write_image_from(0, 0, -1, -1, GifPixels{nullptr, screen_run, (void*)&s});
    else
        e.image = gif_write_image(0, 0, -1, -1, screen_pixel);
    e.close = gif_close();
    e.bytes = std::move(sink.bytes);
    return e;
}

// --- reading the file back ---------------------------------------------------

// Where the parts of a single-image file lie, checked against the format's
// rules; `error` names the first rule broken.
struct Layout {
    std::string error;
    size_t table_bytes = 0;
    size_t descriptor_offset = 0;  // the image separator
    uint8_t code_size = 0;
    size_t data_offset = 0;  // first sub-block count
    std::vector<size_t> block_sizes;
    std::vector<uint8_t> data;  // the sub-blocks' contents joined
};

inline Layout parse_layout(const std::vector<uint8_t>& f) {
    Layout l;
    if (f.size() < 13 || std::memcmp(f.data(), "GIF87a", 6) != 0) {
        l.error = "signature";
        return l;
    }
    uint8_t flags = f[10];
    l.table_bytes = (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0;
    size_t pos = 13 + l.table_bytes;
    if (f.size() < pos + 12 || f[pos] != 0x2C) {
        l.error = "separator";
        return l;
    }
    l.descriptor_offset = pos;
    l.code_size = f[pos + 10];
    pos += 11;
    l.data_offset = pos;
    for (;;) {
        if (pos >= f.size()) {
            l.error = "missing terminator";
            return l;
        }
        size_t n = f[pos++];
        if (n == 0) break;
        if (!l.block_sizes.empty() && l.block_sizes.back() != 255) {
            l.error = "short sub-block before the last";
            return l;
        }
        if (pos + n > f.size()) {
            l.error = "truncated sub-block";
            return l;
        }
        l.block_sizes.push_back(n);
        l.data.insert(l.data.end(), f.data() + pos, f.data() + pos + n);
        pos += n;
    }
    if (pos + 1 != f.size() || f[pos] != 0x3B) l.error = "trailer";
    return l;
}

// The code stream as a decoder walks it: every code with the width it was
// read at. The table is followed only as far as widths need.
struct CodeTrace {
    std::vector<uint16_t> codes;
    std::vector<uint8_t> widths;
    bool ended = false;
    size_t bits_left = 0;  // after the end code
};

inline CodeTrace trace_codes(const std::vector<uint8_t>& data, unsigned m) {
    CodeTrace t;
    const unsigned clear = 1u << m, end = clear + 1;
    unsigned width = m + 1, next_free = clear + 2;
    bool first = true;
    size_t bit = 0;
    const size_t total = data.size() * 8;
    while (bit + width <= total) {
        unsigned code = 0;
        for (unsigned i = 0; i < width; ++i, ++bit)
            code |= unsigned((data[bit / 8] >> (bit % 8)) & 1) << i;
        t.codes.push_back(uint16_t(code));
        t.widths.push_back(uint8_t(width));
        if (code == clear) {
            width = m + 1;
            next_free = clear + 2;
            first = true;
            continue;
        }
        if (code == end) {
            t.ended = true;
            break;
        }
        if (!first && next_free < 4096) {
            ++next_free;
            if (next_free == (1u << width) && width < 12) ++width;
        }
        first = false;
    }
    t.bits_left = total - bit;
    return t;
}

// Decoded by giflib.
struct Decoded {
    int error = 0;
    int width = 0, height = 0, colour_resolution = 0;
    std::vector<uint8_t> colours;  // global table, 3 bytes per entry
    int left = 0, top = 0, image_width = 0, image_height = 0;
    std::vector<uint8_t> pixels;
};

inline Decoded decode_with_giflib(const std::vector<uint8_t>& file) {
    struct Reader {
        const std::vector<uint8_t>* f;
        size_t pos;
    } reader{&file, 0};
    auto read = [](GifFileType* g, GifByteType* buf, int n) -> int {
        auto* r = static_cast<Reader*>(g->UserData);
        size_t k = std::min(size_t(n), r->f->size() - r->pos);
        std::memcpy(buf, r->f->data() + r->pos, k);
        r->pos += k;
        return int(k);
    };
    Decoded d;
    GifFileType* g = DGifOpen(&reader, read, &d.error);
    if (!g) return d;
    if (DGifSlurp(g) != GIF_OK || g->ImageCount != 1) {
        d.error = g->Error ? g->Error : -1;
        DGifCloseFile(g, nullptr);
        return d;
    }
    d.width = g->SWidth;
    d.height = g->SHeight;
    d.colour_resolution = g->SColorResolution;
    if (g->SColorMap)
        for (int i = 0; i < g->SColorMap->ColorCount; ++i) {
            const GifColorType& c = g->SColorMap->Colors[i];
            d.colours.insert(d.colours.end(), {c.Red, c.Green, c.Blue});
        }
    const SavedImage& im = g->SavedImages[0];
    d.left = im.ImageDesc.Left;
    d.top = im.ImageDesc.Top;
    d.image_width = im.ImageDesc.Width;
    d.image_height = im.ImageDesc.Height;
    d.pixels.assign(im.RasterBits, im.RasterBits + size_t(d.image_width) * d.image_height);
    DGifCloseFile(g, nullptr);
    return d;
}

}  // namespace giftest
