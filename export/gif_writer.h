// GIF87a writer: one image with a global colour table, compressed with the
// variable-length-code LZW of GIF through a hash-addressed string table.
//
// The encoder writes to a byte sink. gif_create opens a DOS file and feeds
// the sink from it; gif_create_sink takes any sink (memory, for instance),
// so that the same compressor serves the program, tests and benchmarks.
// One writer at a time: the state is the single instance `gif_writer`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dosrt {
struct File;
}

// Result codes.
constexpr int16_t kGifOk = 0;
constexpr int16_t kGifCannotCreate = 1;
constexpr int16_t kGifWriteFailed = 2;
constexpr int16_t kGifNoMemory = 3;

// String table geometry: a prime number of hash slots probed with a prime
// step, at most 4096 codes (12 bits), so at most 41 % of the slots are used.
constexpr uint16_t kGifHashSlots = 9973;
constexpr uint16_t kGifHashStep = 2039;
constexpr uint16_t kGifMaxCodes = 4096;
constexpr uint16_t kGifMaxCodeWidth = 12;
constexpr uint16_t kGifNoCode = 0xFFFF;  // no prefix / empty hash slot / table full

// Where the encoded bytes go: `write` takes `size` bytes and returns 0 when
// it took them all, anything else when it failed.
struct GifSink {
    int16_t (*write)(void* context, const uint8_t* data, uint16_t size);
    void* context;
};

// Memory for the colour table and the string table, which lives only while
// one image is compressed.
struct GifHeap {
    void* (*allocate)(uint32_t size);  // null when there is no room
    void (*release)(void* block);
};

// The colour index of the pixel at (x, y).
using GifPixelSource = uint16_t (*)(uint16_t x, uint16_t y);

// A pixel source that may also copy a run of `count` pixels of row y,
// starting at x, in one call (a frame buffer in memory, for instance). When
// `read_run` is null, `pixel` is asked for every pixel. Either way the
// pixels are the same, and so is the file.
struct GifPixels {
    GifPixelSource pixel;
    void (*read_run)(void* context, uint16_t x, uint16_t y, uint16_t count, uint8_t* out);
    void* context;
};

struct GifWriter {
    bool active;        // between a successful create and close
    bool failed;        // a step after the file was created failed
    dosrt::File* file;  // the DOS file behind the sink, or null
    char path[128];     // its name, to remove a broken file
    GifSink sink;
    GifHeap heap;
    uint16_t screen_width;
    uint16_t screen_height;
    uint16_t colour_resolution;  // bits per primary, 1..8
    uint16_t table_entries;      // 0, or a power of two 2..256
    uint8_t* colour_table;       // table_entries x (red, green, blue)
    uint8_t block[256];          // the data sub-block being filled
    uint16_t block_used;         // index of the byte being filled
    uint16_t bits_free;          // bits still free in that byte, 8..0
    uint16_t next_code;          // codes defined in the string table
    uint8_t* suffix_byte;        // kGifMaxCodes: last byte of each code's string
    uint16_t* prefix_code;       // kGifMaxCodes: code of the string without it
    uint16_t* hash_slot;         // kGifHashSlots: code in each slot
    uint16_t image_left;
    uint16_t image_top;
    uint16_t image_width;
    uint16_t image_height;
    uint16_t raster_col;  // next pixel inside the rectangle
    uint16_t raster_row;
    GifPixelSource pixel_source;
};

extern GifWriter gif_writer;

// Smallest b >= 1 with 2^b >= n; 0 for 0.
uint16_t bits_for(uint16_t n);

// Creates (or replaces) the DOS file `path` and writes the signature and the
// logical screen descriptor. colours 1..256, resolution 1..8 bits per
// primary. 0, 1 (cannot create), 2 (write failed) or 3 (no memory). When a
// step after the open fails, the file is closed and removed again.
int16_t gif_create(const char* path, uint16_t width, uint16_t height, int16_t colours,
                   int16_t resolution);
// The same onto a sink; memory comes from `heap`, or the host heap when null.
int16_t gif_create_sink(const GifSink& sink, uint16_t width, uint16_t height, int16_t colours,
                        int16_t resolution, const GifHeap* heap = nullptr);
// Colour table entry `index`: each primary 0 .. 2^resolution - 1, stored
// scaled to 0..255.
void gif_set_colour(int16_t index, int16_t red, int16_t green, int16_t blue);
// Writes the colour table, the image descriptor and the compressed pixels of
// the rectangle. A negative width (height) means the whole screen width
// (height) from left (top) 0; a negative left or top becomes 0. 0, 2 or 3.
int16_t gif_write_image(int16_t left, int16_t top, int16_t width, int16_t height,
                        GifPixelSource pixel_source);
int16_t gif_write_image_from(int16_t left, int16_t top, int16_t width, int16_t height,
                             const GifPixels& pixels);
// Writes the trailer, closes the file and frees the colour table: 0 or 2.
// The writer is idle afterwards either way. A file that any step failed to
// write completely is removed, so no broken GIF stays under its name.
int16_t gif_close();
