#include "export/gif_writer.h"

#include <cstdlib>
#include <cstring>

#include "dos/dosrt.h"
#include "dos/program_data.h"

PROGRAM_STATE GifWriter gif_writer{};

namespace {

constexpr uint8_t kImageSeparator = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint16_t kSubBlockMax = 255;
// Pixels fetched from the source per call.
constexpr uint16_t kRunLength = 512;

void* host_allocate(uint32_t size) {
    return std::malloc(size);
}
void host_release(void* block) {
    std::free(block);
}
constexpr GifHeap kHostHeap{host_allocate, host_release};
// The string table is 32 KB: it comes from DOS memory, not the data segment.
constexpr GifHeap kFarHeap{dosrt::farmalloc, dosrt::farfree};

int16_t file_write(void* context, const uint8_t* data, uint16_t size) {
    auto* file = static_cast<dosrt::File*>(context);
    return dosrt::fwrite(data, 1, size, file) == size ? 0 : 1;
}

bool emit(const uint8_t* data, uint16_t size) {
    return gif_writer.sink.write(gif_writer.sink.context, data, size) == 0;
}

void put16(uint8_t* at, uint16_t v) {
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
}

// Closes the file of a writer that cannot finish, frees what it holds and
// leaves it idle. A close that fails has left what had the name as it was;
// only a broken file that did take the name is removed.
void abandon() {
    if (gif_writer.file) {
        const bool took_name = dosrt::fclose(gif_writer.file) == 0;
        if (took_name && gif_writer.path[0]) dosrt::remove(gif_writer.path);
    }
    if (gif_writer.colour_table) gif_writer.heap.release(gif_writer.colour_table);
    gif_writer.colour_table = nullptr;
    gif_writer.file = nullptr;
    gif_writer.path[0] = 0;
    gif_writer.active = false;
}

int16_t begin(const GifSink& sink, const GifHeap& heap, uint16_t width, uint16_t height,
              int16_t colours, int16_t resolution) {
    if (colours < 0) colours = 0;
    if (colours > 256) colours = 256;
    if (resolution < 1) resolution = 1;
    if (resolution > 8) resolution = 8;

    gif_writer.sink = sink;
    gif_writer.heap = heap;
    gif_writer.active = true;
    gif_writer.failed = false;
    gif_writer.screen_width = width;
    gif_writer.screen_height = height;
    gif_writer.colour_resolution = uint16_t(resolution);
    gif_writer.table_entries = colours ? uint16_t(1u << bits_for(uint16_t(colours))) : 0;

    static const uint8_t signature[6] = {'G', 'I', 'F', '8', '7', 'a'};
    if (!emit(signature, sizeof signature)) return kGifWriteFailed;

    uint8_t descriptor[7];
    put16(descriptor, width);
    put16(descriptor + 2, height);
    uint8_t flags = uint8_t(((resolution - 1) & 7) << 4);
    if (gif_writer.table_entries) flags |= 0x80 | ((bits_for(gif_writer.table_entries) - 1) & 7);
    descriptor[4] = flags;
    descriptor[5] = 0;  // background colour index
    descriptor[6] = 0;  // pixel aspect ratio
    if (!emit(descriptor, sizeof descriptor)) return kGifWriteFailed;

    gif_writer.colour_table = nullptr;
    if (gif_writer.table_entries) {
        uint32_t bytes = uint32_t(gif_writer.table_entries) * 3;
        auto* table = static_cast<uint8_t*>(heap.allocate(bytes));
        if (!table) return kGifNoMemory;
        std::memset(table, 0, bytes);
        gif_writer.colour_table = table;
    }
    return kGifOk;
}

// ---------------------------------------------------------------------------
// The compressor. Codes are packed least significant bit first into 255-byte
// sub-blocks. The bits of the byte being filled are held in `acc` rather than
// in `block[block_used]`; a full sub-block is written as soon as a bit has to
// go beyond it, and the last one when the stream is flushed.

// Slot where the probe for a key starts: key mod 9973, for a 16-bit key.
inline uint32_t first_slot(uint32_t key) {
    return key % kGifHashSlots;
}

inline uint32_t next_slot(uint32_t slot) {
    slot += kGifHashStep;
    return slot >= kGifHashSlots ? slot - kGifHashSlots : slot;
}

// The key of (prefix, p) for a prefix code below 4096 is
//   (p << 8) ^ prefix = ((p & 0xF0) << 8) + (((p & 0x0F) << 8) ^ prefix),
// a multiple of 4096 plus a value below 4096. So its slot is
//   (high_slot[p >> 4] + (((p & 0x0F) << 8) ^ prefix)) mod 9973,
// where the sum stays below 2 x 9973: one conditional subtraction on the path
// from one pixel's code to the next lookup instead of a division.
struct HighSlots {
    uint16_t slot[16];
    constexpr HighSlots() : slot{} {
        for (uint32_t h = 0; h < 16; ++h) slot[h] = uint16_t((h << 12) % kGifHashSlots);
    }
};
constexpr HighSlots kHighSlots;

// The last lookup that found or made a child of each code: its pixel and
// the child. A run of one colour asks the same question again and again;
// the answer comes from here with one load instead of a probe of the table.
// It is only a copy of what the table holds, so the codes are the same.
struct LastChild {
    uint16_t pixel[kGifMaxCodes];  // kGifNoCode: none yet
    uint16_t code[kGifMaxCodes];
    void clear() { std::memset(pixel, 0xFF, sizeof pixel); }
};

struct Compressor {
    uint8_t* block;
    uint16_t* hash;
    uint16_t* prefix;
    uint8_t* suffix;
    LastChild* last;
    uint32_t clear = 0;
    uint32_t mask = 0;  // pixels are taken modulo the number of roots
    uint32_t first_width = 0;
    uint32_t width = 0;
    uint32_t limit = 0;  // largest code of the current width
    uint32_t current = kGifNoCode;
    uint32_t acc = 0;  // pending bits, fewer than 8 between codes
    uint32_t nbits = 0;
    uint32_t used = 0;  // complete bytes in the sub-block
    uint32_t next = 0;  // next_code

    bool write_full_block() {
        static const uint8_t count = kSubBlockMax;
        if (!emit(&count, 1) || !emit(block, kSubBlockMax)) return false;
        used = 0;
        return true;
    }

    bool put(uint32_t code, uint32_t bits) {
        acc |= code << nbits;
        nbits += bits;
        while (nbits >= 8) {
            if (used == kSubBlockMax && !write_full_block()) return false;
            block[used++] = uint8_t(acc);
            acc >>= 8;
            nbits -= 8;
        }
        if (nbits && used == kSubBlockMax && !write_full_block()) return false;
        return true;
    }

    bool flush() {
        if (nbits) {
            block[used++] = uint8_t(acc);
            acc = 0;
            nbits = 0;
        }
        if (used) {
            uint8_t count = uint8_t(used);
            if (!emit(&count, 1) || !emit(block, uint16_t(used))) return false;
        }
        used = 0;
        return true;
    }

    // Empty table holding the roots and the clear and end codes.
    void reset() {
        std::memset(hash, 0xFF, kGifHashSlots * sizeof(uint16_t));
        last->clear();
        const uint32_t roots = clear + 2;
        for (uint32_t b = 0; b < roots; ++b) {
            const uint8_t byte = uint8_t(b);
            uint32_t slot = first_slot((uint32_t(byte) << 8) ^ kGifNoCode);
            while (hash[slot] != kGifNoCode) slot = next_slot(slot);
            hash[slot] = uint16_t(b);
            prefix[b] = kGifNoCode;
            suffix[b] = byte;
        }
        next = roots;
        width = first_width;
        limit = (1u << width) - 1;
    }

    // The slow turns of a miss: a full sub-block to write, or a full table.
    [[gnu::noinline]] bool put_slow(uint32_t code, uint32_t bits) { return put(code, bits); }
    [[gnu::noinline]] bool restart() {
        // The clear code goes out at the widest width, which the decoder is
        // at as well.
        if (!put(clear, kGifMaxCodeWidth)) return false;
        reset();
        return true;
    }

    bool pixels(const uint8_t* in, const uint8_t* end) {
        if (in < end && current == kGifNoCode) current = *in++ & mask;
        uint16_t* const slots = hash;
        uint16_t* const prefixes = prefix;
        uint8_t* const suffixes = suffix;
        uint8_t* const out = block;
        uint16_t* const last_pixel = last->pixel;
        uint16_t* const last_code = last->code;
        const uint32_t pixel_mask = mask;
        uint32_t cur = current;
        while (in < end) {
            const uint32_t p = *in++ & pixel_mask;
            if (last_pixel[cur] == p) {
                cur = last_code[cur];
                continue;
            }
            uint32_t slot = kHighSlots.slot[p >> 4] + (((p & 0x0F) << 8) ^ cur);
            slot = slot >= kGifHashSlots ? slot - kGifHashSlots : slot;
            uint32_t code;
            while ((code = slots[slot]) != kGifNoCode &&
                   (prefixes[code] != cur || suffixes[code] != p))
                slot = next_slot(slot);
            if (code != kGifNoCode) {
                last_pixel[cur] = uint16_t(p);
                last_code[cur] = uint16_t(code);
                cur = code;
                continue;
            }
            // Not in the table: the string so far goes out, and the string
            // one pixel longer becomes the next code in the empty slot where
            // the probe ended.
            uint32_t bits = nbits + width;
            if (used + 2 < kSubBlockMax) {
                const uint32_t v = acc | (cur << nbits);
                out[used] = uint8_t(v);
                out[used + 1] = uint8_t(v >> 8);
                used += bits >> 3;
                acc = v >> (bits & ~7u);
                nbits = bits & 7;
            } else if (!put_slow(cur, width)) {
                return false;
            }
            if (next < kGifMaxCodes) {
                slots[slot] = uint16_t(next);
                prefixes[next] = uint16_t(cur);
                suffixes[next] = uint8_t(p);
                last_pixel[cur] = uint16_t(p);
                last_code[cur] = uint16_t(next);
                if (next++ > limit) {
                    ++width;
                    limit = (1u << width) - 1;
                }
            } else if (!restart()) {
                return false;
            }
            cur = p;
        }
        current = cur;
        return true;
    }
};

void release_tables() {
    GifWriter& w = gif_writer;
    if (w.suffix_byte) w.heap.release(w.suffix_byte);
    if (w.prefix_code) w.heap.release(w.prefix_code);
    if (w.hash_slot) w.heap.release(w.hash_slot);
    w.suffix_byte = nullptr;
    w.prefix_code = nullptr;
    w.hash_slot = nullptr;
}

int16_t compress(uint16_t m, const GifPixels& pixels) {
    GifWriter& w = gif_writer;
    w.block_used = 0;
    w.bits_free = 8;
    w.block[0] = 0;
    w.suffix_byte = static_cast<uint8_t*>(w.heap.allocate(kGifMaxCodes));
    w.prefix_code = static_cast<uint16_t*>(w.heap.allocate(kGifMaxCodes * sizeof(uint16_t)));
    w.hash_slot = static_cast<uint16_t*>(w.heap.allocate(kGifHashSlots * sizeof(uint16_t)));
    if (!w.suffix_byte || !w.prefix_code || !w.hash_slot) {
        release_tables();
        return kGifNoMemory;
    }

    LastChild last;
    Compressor c{w.block, w.hash_slot, w.prefix_code, w.suffix_byte, &last};
    c.clear = 1u << m;
    c.mask = c.clear - 1;
    c.first_width = m + 1u;
    c.reset();
    bool ok = c.put(c.clear, c.width);

    uint8_t run[kRunLength];
    w.raster_row = 0;
    w.raster_col = 0;
    while (ok && w.raster_row < w.image_height && w.image_width) {
        const uint16_t x = uint16_t(w.image_left + w.raster_col);
        const uint16_t y = uint16_t(w.image_top + w.raster_row);
        uint16_t count = uint16_t(w.image_width - w.raster_col);
        if (count > kRunLength) count = kRunLength;
        if (pixels.read_run) {
            pixels.read_run(pixels.context, x, y, count, run);
        } else {
            for (uint16_t i = 0; i < count; ++i) run[i] = uint8_t(pixels.pixel(uint16_t(x + i), y));
        }
        w.raster_col = uint16_t(w.raster_col + count);
        if (w.raster_col == w.image_width) {
            w.raster_col = 0;
            ++w.raster_row;
        }
        ok = c.pixels(run, run + count);
    }

    if (ok && c.current != kGifNoCode) ok = c.put(c.current, c.width);
    if (ok) ok = c.put(c.clear + 1, c.width);  // end of information
    if (ok) ok = c.flush();
    w.next_code = uint16_t(c.next);
    release_tables();
    return ok ? kGifOk : kGifWriteFailed;
}

}  // namespace

uint16_t bits_for(uint16_t n) {
    if (n == 0) return 0;
    uint16_t b = 1;
    while ((1u << b) < n) ++b;
    return b;
}

int16_t gif_create(const char* path, uint16_t width, uint16_t height, int16_t colours,
                   int16_t resolution) {
    if (gif_writer.active) abandon();
    size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof gif_writer.path) return kGifCannotCreate;
    dosrt::File* file = dosrt::fopen(path, "wb");
    if (!file) return kGifCannotCreate;
    gif_writer.file = file;
    std::memcpy(gif_writer.path, path, length + 1);
    int16_t result = begin(GifSink{file_write, file}, kFarHeap, width, height, colours, resolution);
    if (result != kGifOk) abandon();
    return result;
}

int16_t gif_create_sink(const GifSink& sink, uint16_t width, uint16_t height, int16_t colours,
                        int16_t resolution, const GifHeap* heap) {
    if (gif_writer.active) abandon();
    gif_writer.file = nullptr;
    gif_writer.path[0] = 0;
    int16_t result = begin(sink, heap ? *heap : kHostHeap, width, height, colours, resolution);
    if (result != kGifOk) abandon();
    return result;
}

void gif_set_colour(int16_t index, int16_t red, int16_t green, int16_t blue) {
    GifWriter& w = gif_writer;
    if (!w.active || !w.colour_table || index < 0 || index >= int16_t(w.table_entries)) return;
    const int32_t top = (int32_t(1) << w.colour_resolution) - 1;
    const int16_t primaries[3] = {red, green, blue};
    for (int i = 0; i < 3; ++i) {
        int32_t v = int32_t(primaries[i]) * 255 / top;
        if (v < 0) v = 0;
        if (v > 255) v = 255;
        w.colour_table[index * 3 + i] = uint8_t(v);
    }
}

int16_t gif_write_image(int16_t left, int16_t top, int16_t width, int16_t height,
                        GifPixelSource pixel_source) {
    gif_writer.pixel_source = pixel_source;
    return gif_write_image_from(left, top, width, height,
                                GifPixels{pixel_source, nullptr, nullptr});
}

int16_t gif_write_image_from(int16_t left, int16_t top, int16_t width, int16_t height,
                             const GifPixels& pixels) {
    GifWriter& w = gif_writer;
    if (!w.active) return kGifWriteFailed;
    if (width < 0) {
        left = 0;
        w.image_width = w.screen_width;
    } else {
        w.image_width = uint16_t(width);
    }
    if (height < 0) {
        top = 0;
        w.image_height = w.screen_height;
    } else {
        w.image_height = uint16_t(height);
    }
    w.image_left = uint16_t(left < 0 ? 0 : left);
    w.image_top = uint16_t(top < 0 ? 0 : top);

    int16_t result = kGifWriteFailed;
    uint8_t descriptor[11];
    descriptor[0] = kImageSeparator;
    put16(descriptor + 1, w.image_left);
    put16(descriptor + 3, w.image_top);
    put16(descriptor + 5, w.image_width);
    put16(descriptor + 7, w.image_height);
    descriptor[9] = 0;  // no local table, not interlaced
    // A decoder needs at least 2 bits: a table of 0..2 entries still codes
    // with 2-bit roots.
    uint16_t m = bits_for(w.table_entries);
    if (m < 2) m = 2;
    descriptor[10] = uint8_t(m);
    static const uint8_t terminator = 0;

    if ((w.table_entries && !emit(w.colour_table, uint16_t(w.table_entries * 3))) ||
        !emit(descriptor, sizeof descriptor)) {
        // result stays 2
    } else if ((result = compress(m, pixels)) == kGifOk && !emit(&terminator, 1)) {
        result = kGifWriteFailed;
    }
    if (result != kGifOk) w.failed = true;
    return result;
}

int16_t gif_close() {
    GifWriter& w = gif_writer;
    if (!w.active) return kGifWriteFailed;
    static const uint8_t trailer = kTrailer;
    if (!emit(&trailer, 1)) w.failed = true;
    if (w.file) {
        // A close that fails leaves what had the name; a broken file that
        // took it (a step failed for want of memory) is removed.
        if (dosrt::fclose(w.file) != 0)
            w.failed = true;
        else if (w.failed && w.path[0])
            dosrt::remove(w.path);
    }
    if (w.colour_table) w.heap.release(w.colour_table);
    w.colour_table = nullptr;
    w.file = nullptr;
    w.path[0] = 0;
    w.active = false;
    return w.failed ? kGifWriteFailed : kGifOk;
}
