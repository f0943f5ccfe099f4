// The host's picture of the screen against a plain conversion of the whole
// of video memory through the DAC, after changes of the kinds the program
// makes (a waterfall's columns, text, scattered pixels, a new palette), and
// its box against the rows and columns that really changed.
#include "platform/host/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "dos/pc.h"
#include "platform/host/dac.h"
#include "platform/host/machine_builder.h"

namespace {

constexpr int kWidth = pc::kMode103Width;
constexpr int kHeight = pc::kMode103Height;

// Owns a machine whose chips are narrowed to video and makes it the current one, so that pc::int86
// reaches it. The constructor's mode call comes after set_current for that reason.
struct Rig {
    Rig() {
        host::MachineSpec spec;
        spec.chips = host::Chips::only({&host::Chips::video});
        board = host::build_machine(spec, nullptr);
        pc::Machine::set_current(board->machine.get());
        pc::Regs r;
        r.ax = 0x4F02;
        r.bx = 0x103;
        pc::int86(0x10, r);
    }
    // The destructor's body runs before board is destroyed, so the current-machine pointer is
    // cleared while the machine still exists and never dangles.
    ~Rig() { pc::Machine::set_current(nullptr); }

    uint8_t* vram() { return board->machine->video_memory(); }
    uint8_t& pixel(int x, int y) { return vram()[size_t(y) * pc::kMode103BytesPerLine + x]; }
    // Uses the block form of the BIOS palette call: BX is the first index, CX the number of
    // entries and ES:DX the table. The table is three bytes written at 2000:0000 in the machine's
    // own memory, so whatever lay there is overwritten.
    void set_dac(uint8_t index, uint8_t r, uint8_t g, uint8_t b) {
        uint8_t* table = board->machine->ptr(pc::FarPtr{0, 0x2000});
        table[0] = r;
        table[1] = g;
        table[2] = b;
        pc::Regs regs;
        regs.ax = 0x1012;
        regs.bx = index;
        regs.cx = 1;
        regs.es = 0x2000;
        regs.dx = 0;
        pc::int86(0x10, regs);
    }
    // Every pixel through the DAC, the plain way.
    std::vector<uint32_t> expected(host::Picture::Order order) {
        const uint8_t* dac = board->video->dac();
        std::vector<uint32_t> out(size_t(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const uint8_t* c = dac + 3 * pixel(x, y);
                const uint32_t r = host::dac_to_8bit(c[0]), g = host::dac_to_8bit(c[1]),
                               b = host::dac_to_8bit(c[2]);
                // Argb holds red in bits 16 to 23, Rgba holds it in the low byte. Components 255,
                // 130 and 4 give 0xFFFF8204 in the first order and 0xFF0482FF in the second; alpha
                // is 0xFF in both.
                out[size_t(y) * kWidth + x] = order == host::Picture::Order::Argb
                                                  ? 0xFF000000u | r << 16 | g << 8 | b
                                                  : 0xFF000000u | b << 16 | g << 8 | r;
            }
        return out;
    }
    host::Picture::Box update(host::Picture& p) { return p.update(*board->machine, *board->video); }

    std::unique_ptr<host::MachineSetup> board;
};

// A change: pixels set (x, y, colour); the rows and columns it touches.
struct Change {
    const char* what;
    std::vector<std::array<int, 3>> pixels;
};

// The changes build on one another: each is applied to the screen the ones before it left, so
// their order is part of the test.
std::vector<Change> changes() {
    std::vector<Change> out;
    auto column = [](const char* what, int x, int top, int colour) {
        Change c{what, {}};
        // The colour varies with the row, so a row copied from its neighbour would show. With
        // colour 20, row 88 gets 20 + 88 % 7 = 24 and row 89 gets 25.
        for (int y = top; y < kHeight; ++y) c.pixels.push_back({x, y, colour + y % 7});
        return c;
    };
    out.push_back(column("a waterfall column and its cursor", 400, 88, 20));
    out.back().pixels.push_back({401, 88, 1});
    for (int y = 89; y < kHeight; ++y) out.back().pixels.push_back({401, y, 2});
    out.push_back(column("the next column (the box moves on)", 402, 88, 40));
    out.push_back(column("the left edge", 0, 0, 60));
    out.push_back(column("the right edge", kWidth - 1, 0, 80));
    // Rows whose changes lie outside the last row's stretch: the first row
    // changes at columns 10..12, the next at 700, the next at both.
    Change wide{"rows that change in other places than the row before", {}};
    for (int y = 300; y < 340; ++y) {
        // Row 300 changes at column 10 alone, row 301 at 700 alone, row 302 at 12 and 700. The box
        // must still span columns 10 to 700, the union over the rows.
        if (y % 3 != 1) wide.pixels.push_back({10 + y % 3, y, 99});
        if (y % 3 != 0) wide.pixels.push_back({700, y, 98});
    }
    out.push_back(wide);
    Change text{"a line of text", {}};
    for (int y = 20; y < 36; ++y)
        for (int x = 16; x < 620; x += 3) text.pixels.push_back({x, y, 15});
    out.push_back(text);
    // A fixed seed gives the same pixels on each run and for both pixel orders, so a failure can
    // be repeated.
    std::mt19937 rng(7);
    Change scatter{"scattered pixels", {}};
    for (int i = 0; i < 3000; ++i)
        scatter.pixels.push_back({int(rng() % kWidth), int(rng() % kHeight), int(rng() % 256)});
    out.push_back(scatter);
    // 20 + 88 % 7 is the 24 that the first change put at this pixel. The test compares before it
    // writes, so an empty box is expected just when the pixel still holds 24.
    out.push_back(Change{"the same colour written again (no change)", {{400, 88, 20 + 88 % 7}}});
    return out;
}

class PictureTest : public ::testing::TestWithParam<host::Picture::Order> {};

// Keeps its own record of the rows and columns that changed and holds the box against it, while
// the pixels are held against a conversion from scratch. One picture lives through all the
// changes, so a pixel left stale by an earlier update would show in a later comparison.
TEST_P(PictureTest, EachUpdateMatchesAPlainConversionAndBoxesWhatChanged) {
    Rig rig;
    host::Picture picture(GetParam());
    host::Picture::Box first = rig.update(picture);
    EXPECT_EQ(first.first, 0);
    EXPECT_EQ(first.last, kHeight - 1);
    EXPECT_TRUE(std::ranges::equal(picture.pixels(), rig.expected(GetParam())));
    EXPECT_TRUE(rig.update(picture).empty()) << "nothing changed";

    for (const Change& c : changes()) {
        SCOPED_TRACE(c.what);
        // The limits start inside out: the first changed pixel sets all four, and bottom is still
        // -1 if nothing changed.
        int top = kHeight, bottom = -1, left = kWidth, right = -1;
        for (const auto& [x, y, colour] : c.pixels) {
            // Compared before the write and as a byte, the way video memory stores it. A pixel
            // that already has the colour must not widen the expected box.
            if (rig.pixel(x, y) != uint8_t(colour)) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                left = std::min(left, x);
                right = std::max(right, x);
            }
            rig.pixel(x, y) = uint8_t(colour);
        }
        const host::Picture::Box box = rig.update(picture);
        EXPECT_TRUE(std::ranges::equal(picture.pixels(), rig.expected(GetParam())));
        if (bottom < 0) {
            EXPECT_TRUE(box.empty());
            continue;
        }
        EXPECT_EQ(box.first, top);
        EXPECT_EQ(box.last, bottom);
        EXPECT_EQ(box.left, left);
        EXPECT_EQ(box.right, right);
    }

    // A new colour in the DAC: every pixel again.
    rig.set_dac(15, 63, 0, 31);
    // No byte of video memory changed here, just DAC entry 15. Comparing video memory alone would
    // find nothing to do and leave pixels in the old colour.
    const host::Picture::Box box = rig.update(picture);
    EXPECT_EQ(box.rows, kHeight);
    EXPECT_TRUE(std::ranges::equal(picture.pixels(), rig.expected(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Orders, PictureTest,
                         ::testing::Values(host::Picture::Order::Argb, host::Picture::Order::Rgba));

}  // namespace
