// The writer's file format, colour table and failure paths, on a memory sink.
#include <gtest/gtest.h>

#include "core/program_state.h"
#include "tests/export/gif_fixtures.h"

namespace giftest {
namespace {

class GifWriterTest : public ::testing::Test {
  protected:
    void SetUp() override { restore_power_on_state(); }
    void TearDown() override { restore_power_on_state(); }
};

TEST(GifBitsFor, SmallestWidthThatHoldsTheCount) {
    const struct {
        uint16_t n, bits;
    } cases[] = {{0, 0}, {1, 1},  {2, 1},  {3, 2},   {4, 2},
                 {5, 3}, {16, 4}, {17, 5}, {200, 8}, {256, 8}};
    for (const auto& c : cases) EXPECT_EQ(bits_for(c.n), c.bits) << c.n;
}

// The screen file byte by byte where the layout is fixed, and its size from
// the sub-blocks.
TEST_F(GifWriterTest, ScreenFileLayout) {
    const auto palette = test_palette();
    const Encoded e = encode(waterfall_screen(), false, palette);
    ASSERT_EQ(e.create, 0);
    ASSERT_EQ(e.image, 0);
    ASSERT_EQ(e.close, 0);
    const std::vector<uint8_t>& f = e.bytes;
    ASSERT_GT(f.size(), 800u);

    const struct {
        size_t offset;
        std::vector<uint8_t> bytes;
    } fixed[] = {
        {0, {'G', 'I', 'F', '8', '7', 'a'}},
        {6, {0x20, 0x03, 0x58, 0x02}},  // 800 x 600
        {10, {0xF7, 0, 0}},             // table of 256, 8 bits, background 0, aspect 0
        {781, {0x2C, 0, 0, 0, 0, 0x20, 0x03, 0x58, 0x02, 0}},
        {791, {8, 255}},  // code size, then a full first sub-block
    };
    for (const auto& c : fixed)
        EXPECT_EQ(std::vector<uint8_t>(f.begin() + c.offset, f.begin() + c.offset + c.bytes.size()),
                  c.bytes)
            << "offset " << c.offset;
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 13, f.begin() + 781), palette);

    const Layout l = parse_layout(f);
    ASSERT_EQ(l.error, "");
    EXPECT_EQ(l.data_offset, 792u);
    size_t sub_blocks = 0;
    for (size_t n : l.block_sizes) sub_blocks += 1 + n;
    EXPECT_EQ(f.size(), 13u + 768 + 10 + 1 + sub_blocks + 1 + 1);
    EXPECT_EQ(f[f.size() - 2], 0x00);
    EXPECT_EQ(f[f.size() - 1], 0x3B);
}

// The table size, flags and code size follow the colour count and the
// resolution; counts below 4 still code with 2-bit roots.
TEST_F(GifWriterTest, ColourCountAndResolutionShapeTheHeader) {
    const struct {
        int16_t colours, resolution;
        uint8_t flags;
        size_t table_bytes;
        uint8_t code_size;
    } cases[] = {
        {256, 8, 0xF7, 768, 8}, {200, 8, 0xF7, 768, 8}, {16, 4, 0xB3, 48, 4}, {5, 6, 0xD2, 24, 3},
        {2, 1, 0x80, 6, 2},     {1, 1, 0x80, 6, 2},     {0, 8, 0x70, 0, 2},
    };
    for (const auto& c : cases) {
        MemorySink sink;
        ASSERT_EQ(gif_create_sink(sink.sink(), 10, 3, c.colours, c.resolution), 0);
        ASSERT_EQ(gif_writer.table_entries, c.table_bytes / 3);
        ASSERT_EQ(
            gif_write_image(0, 0, -1, -1, [](uint16_t x, uint16_t) { return uint16_t(x & 1); }), 0);
        ASSERT_EQ(gif_close(), 0);
        const Layout l = parse_layout(sink.bytes);
        ASSERT_EQ(l.error, "") << c.colours;
        EXPECT_EQ(sink.bytes[10], c.flags) << c.colours;
        EXPECT_EQ(l.table_bytes, c.table_bytes) << c.colours;
        EXPECT_EQ(l.code_size, c.code_size) << c.colours;
        const Decoded d = decode_with_giflib(sink.bytes);
        ASSERT_EQ(d.error, 0) << c.colours;
        EXPECT_EQ(d.pixels, (std::vector<uint8_t>{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0,
                                                  1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}))
            << c.colours;
    }
}

// Each primary is scaled from 0 .. 2^resolution - 1 to 0..255, truncated.
TEST_F(GifWriterTest, SetColourScalesToEightBits) {
    const struct {
        int16_t resolution, value;
        uint8_t stored;
    } cases[] = {
        {1, 0, 0},
        {1, 1, 255},
        {2, 1, 85},
        {2, 2, 170},
        {3, 3, 109},
        {5, 16, 131},
        {6, 32, 129},
        {6, 63, 255},
        {7, 100, 200},
        {8, 0, 0},
        {8, 77, 77},
        {8, 255, 255},
        // Outside the range the result stays a valid byte.
        {1, 2, 255},
        {6, 64, 255},
        {8, -1, 0},
    };
    for (const auto& c : cases) {
        MemorySink sink;
        ASSERT_EQ(gif_create_sink(sink.sink(), 1, 1, 4, c.resolution), 0);
        gif_set_colour(2, c.value, 0, c.value);
        gif_set_colour(4, 1, 1, 1);  // beyond the table: ignored
        gif_set_colour(-1, 1, 1, 1);
        ASSERT_EQ(gif_write_image(0, 0, -1, -1, [](uint16_t, uint16_t) { return uint16_t(0); }), 0);
        ASSERT_EQ(gif_close(), 0);
        EXPECT_EQ(sink.bytes[10] >> 4 & 7, c.resolution - 1);
        const std::vector<uint8_t> table(sink.bytes.begin() + 13, sink.bytes.begin() + 25);
        EXPECT_EQ(table, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, c.stored, 0, c.stored, 0, 0, 0}))
            << "resolution " << c.resolution << " value " << c.value;
    }
}

// A negative width or height means the whole screen from 0; a negative left
// or top becomes 0. The pixels come from (left + col, top + row).
TEST_F(GifWriterTest, ImageRectangle) {
    const struct {
        int16_t left, top, width, height;
        int x, y, w, h;
    } cases[] = {
        {3, 2, 5, 4, 3, 2, 5, 4},   {-5, 1, 7, 2, 0, 1, 7, 2},  {4, -3, 2, 6, 4, 0, 2, 6},
        {9, 2, -1, 3, 0, 2, 40, 3}, {2, 7, 3, -8, 2, 0, 3, 30},
    };
    auto pattern = [](uint16_t x, uint16_t y) { return uint16_t((x * 7 + y * 13) & 0xFF); };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.left << "," << c.top << " " << c.width << "x" << c.height);
        MemorySink sink;
        ASSERT_EQ(gif_create_sink(sink.sink(), 40, 30, 256, 8), 0);
        ASSERT_EQ(gif_write_image(c.left, c.top, c.width, c.height, pattern), 0);
        ASSERT_EQ(gif_close(), 0);
        const Decoded d = decode_with_giflib(sink.bytes);
        ASSERT_EQ(d.error, 0);
        EXPECT_EQ(d.left, c.x);
        EXPECT_EQ(d.top, c.y);
        ASSERT_EQ(d.image_width, c.w);
        ASSERT_EQ(d.image_height, c.h);
        std::vector<uint8_t> expected;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) expected.push_back(uint8_t(pattern(c.x + x, c.y + y)));
        EXPECT_EQ(d.pixels, expected);
    }
}

// An empty rectangle is a clear and an end code, and no pixel is read.
TEST_F(GifWriterTest, EmptyRectangle) {
    const int16_t widths[] = {0, 7};
    for (int16_t w : widths) {
        MemorySink sink;
        ASSERT_EQ(gif_create_sink(sink.sink(), 40, 30, 256, 8), 0);
        ASSERT_EQ(gif_write_image(5, 5, w, int16_t(7 - w),
                                  [](uint16_t, uint16_t) -> uint16_t {
                                      ADD_FAILURE() << "pixel read";
                                      return 0;
                                  }),
                  0);
        ASSERT_EQ(gif_close(), 0);
        const Layout l = parse_layout(sink.bytes);
        ASSERT_EQ(l.error, "");
        EXPECT_EQ(trace_codes(l.data, 8).codes, (std::vector<uint16_t>{256, 257}));
    }
}

// When the code stream ends exactly on a sub-block boundary the last block
// is full and no empty block follows before the terminator.
TEST_F(GifWriterTest, DataEndingOnASubBlockBoundary) {
    bool found = false;
    for (uint16_t width = 1; width < 2000 && !found; ++width) {
        const Screen s = random_screen(width, width, 1);
        const Encoded e = encode(s, true, test_palette());
        const Layout l = parse_layout(e.bytes);
        ASSERT_EQ(l.error, "") << width;
        if (l.data.size() % 255 != 0) continue;
        found = true;
        EXPECT_EQ(l.block_sizes.back(), 255u);
        EXPECT_EQ(decode_with_giflib(e.bytes).pixels, s.px);
    }
    EXPECT_TRUE(found);
}

// A sink that fails at any one of its calls: the step that made the call
// answers 2, so do all steps after it, no file is reported written, and every
// block of memory is given back.
TEST_F(GifWriterTest, FailingSinkAtEveryWrite) {
    const Screen s = random_screen(3, 120, 40);
    int total_calls = 0;
    {
        MemorySink sink;
        GifHeap heap = CountingHeap::heap();
        ASSERT_EQ(gif_create_sink(sink.sink(), s.width, s.height, 256, 8, &heap), 0);
        source_screen = &s;
        ASSERT_EQ(gif_write_image(0, 0, -1, -1, screen_pixel), 0);
        ASSERT_EQ(gif_close(), 0);
        total_calls = sink.calls;
        ASSERT_GT(sink.bytes.size(), 3u * 256);
    }
    int by_step[3] = {0, 0, 0};
    for (int fail = 1; fail <= total_calls; ++fail) {
        MemorySink sink;
        sink.fail_at = fail;
        GifHeap heap = CountingHeap::heap();
        const int16_t create = gif_create_sink(sink.sink(), s.width, s.height, 256, 8, &heap);
        const int16_t image = gif_write_image(0, 0, -1, -1, screen_pixel);
        const int16_t close = gif_close();
        const int16_t results[3] = {create, image, close};
        int first = 0;
        while (first < 3 && results[first] == 0) ++first;
        ASSERT_LT(first, 3) << "write " << fail << " failed unreported";
        ++by_step[first];
        for (int i = first; i < 3; ++i) EXPECT_EQ(results[i], 2) << "write " << fail;
        EXPECT_EQ(CountingHeap::live, 0) << "write " << fail;
        EXPECT_FALSE(gif_writer.active);
    }
    // Signature and screen descriptor; table, descriptor, sub-blocks and
    // terminator; trailer.
    EXPECT_EQ(by_step[0], 2);
    EXPECT_GT(by_step[1], 4);
    EXPECT_EQ(by_step[2], 1);
}

// No memory for the colour table (create) or for any of the three string
// table arrays (image): 3, and nothing stays allocated.
TEST_F(GifWriterTest, NoMemory) {
    for (int fail = 1; fail <= 4; ++fail) {
        MemorySink sink;
        GifHeap heap = CountingHeap::heap(fail);
        const int16_t create = gif_create_sink(sink.sink(), 16, 16, 256, 8, &heap);
        const int16_t image =
            gif_write_image(0, 0, -1, -1, [](uint16_t, uint16_t) { return uint16_t(9); });
        const int16_t close = gif_close();
        if (fail == 1) {
            EXPECT_EQ(create, 3);
            EXPECT_EQ(image, 2);
        } else {
            EXPECT_EQ(create, 0);
            EXPECT_EQ(image, 3) << "allocation " << fail;
        }
        EXPECT_EQ(close, 2);
        EXPECT_EQ(CountingHeap::live, 0) << "allocation " << fail;
    }
}

// Operations without a created file do nothing and say so.
TEST_F(GifWriterTest, IdleWriterRefusesWork) {
    gif_set_colour(0, 1, 2, 3);
    EXPECT_EQ(gif_write_image(0, 0, -1, -1, [](uint16_t, uint16_t) { return uint16_t(0); }), 2);
    EXPECT_EQ(gif_close(), 2);
}

}  // namespace
}  // namespace giftest
