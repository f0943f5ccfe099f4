/*
 * Drives the video BIOS of a simulated board as a DOS program would, through INT 10h, the far
 * window function and the DAC ports, and checks the outcome in registers, guest memory and the
 * BIOS object. Each test builds a Rig, which makes its machine the current one, because int86,
 * call_far, inp, outp and video_window take no machine argument. Answers and palette tables pass
 * through one guest segment and saved states through another. A VideoBiosConfig can take functions
 * away or make them fail, which covers the paths where a caller has to cope with a poor BIOS.
 */
#include "platform/video_bios.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dos/pc.h"
#include "platform/host/machine_builder.h"

namespace pc {
namespace {

constexpr uint16_t kBlockSeg = 0x2000;  // 256-byte answer blocks
constexpr uint16_t kStateSeg = 0x3000;  // the state buffer

// A board with a video BIOS built from `config` alone, current for pc.h
// calls.
std::unique_ptr<host::MachineSetup> video_board(const VideoBiosConfig& config) {
    host::MachineSpec spec;
    spec.chips = host::Chips::only({&host::Chips::video});
    spec.video = config;
    return host::build_machine(spec, nullptr);
}

// `board` is declared first because `m` and `bios` are references into it and are bound from it
// during construction.
struct Rig {
    explicit Rig(const VideoBiosConfig& config = {})
        : board(video_board(config)), m(*board->machine), bios(*board->video) {
        Machine::set_current(&m);
    }
    // Runs before `board` is destroyed, so the current machine never points at a dead one. With
    // two Rigs alive, the one built last receives the calls, and the first to go clears the
    // setting for both.
    ~Rig() { Machine::set_current(nullptr); }

    // Takes the registers by value, so a caller's set stays as it was and can be reused for the
    // next call.
    Regs int10(Regs r) {
        int86(0x10, r);
        return r;
    }
    Regs vbe(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0, uint16_t es = 0,
             uint16_t di = 0) {
        Regs r;
        r.ax = ax;
        r.bx = bx;
        r.cx = cx;
        r.dx = dx;
        r.es = es;
        r.di = di;
        return int10(r);
    }
    // Calls the window function directly instead of through INT 10h. No function number is loaded
    // into AX: BH holds the sub-function, BL the window and DX the position.
    Regs window_call(uint16_t bh_bl, uint16_t dx) {
        Regs r;
        r.bx = bh_bl;
        r.dx = dx;
        call_far(bios.window_function(), r);
        return r;
    }
    uint8_t* block() { return m.ptr(FarPtr{0, kBlockSeg}); }
    uint16_t word(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
    // Far pointers lie in memory with the offset word first, then the segment, which is also the
    // order of FarPtr's fields here.
    FarPtr far(const uint8_t* p) { return FarPtr{word(p), word(p + 2)}; }
    // A copy of all 256 registers of three bytes, so a later change to the DAC does not alter a
    // saved table.
    std::vector<uint8_t> dac() { return std::vector<uint8_t>(bios.dac(), bios.dac() + 768); }
    // The table goes to offset 0x100, just past the 256-byte answer block. Function 1012h then
    // loads 256 registers from register 0 on, reading at ES:DX.
    void load_dac(const std::vector<uint8_t>& table) {
        std::memcpy(m.ptr(FarPtr{0x100, kBlockSeg}), table.data(), 768);
        vbe(0x1012, 0, 256, 0x100, kBlockSeg);
    }

    std::unique_ptr<host::MachineSetup> board;
    Machine& m;
    VideoBios& bios;
};

std::vector<uint8_t> ramp_palette(int seed) {
    std::vector<uint8_t> t(768);
    // Kept to 6 bits, since the DAC drops the upper two and a wider value would not read back
    // equal.
    for (int i = 0; i < 768; ++i) t[i] = uint8_t((i * 7 + seed) & 0x3F);
    return t;
}

TEST(VideoBiosTest, ControllerInformation) {
    struct Case {
        const char* what;
        VideoBiosConfig config;
        uint16_t ax;
        bool vesa;
    } cases[] = {
        {"present", {}, 0x004F, true},
        {"no VBE", {.vbe_present = false}, 0x4F00, false},
        {"bad signature", {.good_signature = false}, 0x004F, false},
        {"function 00h fails", {.failing_functions = 0x0001}, 0x014F, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.config);
        // The fill ensures that a signature found afterwards was written by this call.
        std::memset(rig.block(), 0xEE, 256);
        EXPECT_EQ(rig.vbe(0x4F00, 0, 0, 0, kBlockSeg, 0).ax, c.ax);
        const uint8_t* b = rig.block();
        // Status and signature are separate: the "bad signature" case returns 004Fh and still must
        // not count as VESA.
        EXPECT_EQ(std::memcmp(b, "VESA", 4) == 0, c.vesa);
        if (!c.vesa) continue;
        EXPECT_EQ(rig.word(b + 4), 0x0102);
        EXPECT_EQ(rig.word(b + 18), 16);  // 1 MiB in 64 KB units
        FarPtr oem = rig.far(b + 6);
        EXPECT_EQ(oem.segment, 0xC000);
        EXPECT_GT(std::strlen(reinterpret_cast<const char*>(rig.m.ptr(oem))), 0u);
        FarPtr list = rig.far(b + 14);
        EXPECT_EQ(list.segment, 0xC000);
        std::vector<uint16_t> modes;
        // The list ends with FFFFh. The limit of 64 stops the loop if that end mark is missing.
        for (uint32_t at = list.linear(); rig.m.read16(at) != 0xFFFF && modes.size() < 64; at += 2)
            modes.push_back(rig.m.read16(at));
        EXPECT_EQ(modes, std::vector<uint16_t>{0x103});
    }
}

TEST(VideoBiosTest, ModeInformationFor0x103) {
    // 0 and 48 are odd values for a granularity, and they must be reported just as configured.
    for (uint16_t granularity : {4, 16, 32, 64, 0, 48}) {
        SCOPED_TRACE(granularity);
        Rig rig({.granularity_kb = granularity});
        EXPECT_EQ(rig.vbe(0x4F01, 0, 0x103, 0, kBlockSeg, 0).ax, 0x004F);
        const uint8_t* b = rig.block();
        EXPECT_EQ(rig.word(b + 0x00) & 0x19, 0x19);  // supported, colour, graphics
        EXPECT_EQ(b[0x02] & 0x07, 0x07);             // window A exists, readable, writable
        EXPECT_EQ(rig.word(b + 0x04), granularity);
        EXPECT_EQ(rig.word(b + 0x06), 64);
        EXPECT_EQ(rig.word(b + 0x08), 0xA000);
        FarPtr fn = rig.far(b + 0x0C);
        // The pointer in the mode block has to be the function that window_call() uses, with a
        // native routine behind it, since programs call the address they find here.
        EXPECT_EQ(fn, rig.bios.window_function());
        EXPECT_EQ(fn.segment, 0xC000);
        EXPECT_TRUE(rig.m.has_native(fn));
        EXPECT_EQ(rig.word(b + 0x10), 800);
        EXPECT_EQ(rig.word(b + 0x12), 800);
        EXPECT_EQ(rig.word(b + 0x14), 600);
        EXPECT_EQ(b[0x19], 8);
        EXPECT_EQ(b[0x1B], 4);
    }
    Rig rig;
    // Only 103h is in the mode list, so asking about another mode fails.
    EXPECT_EQ(rig.vbe(0x4F01, 0, 0x101, 0, kBlockSeg, 0).ax, 0x014F);
}

TEST(VideoBiosTest, PointerIntoTheWindowSeesTheBankMappedAtEachStore) {
    struct Case {
        uint16_t granularity;
        uint16_t bank3_position;
    } cases[] = {{4, 48}, {16, 12}, {32, 6}, {64, 3}};
    // A position counts in units of the granularity, so each row means the same place: 48 * 4, 12
    // * 16, 6 * 32 and 3 * 64 are all 192 KB, the start of bank 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.granularity);
        Rig rig({.granularity_kb = c.granularity});
        ASSERT_EQ(rig.vbe(0x4F02, 0x103).ax, 0x004F);
        pc::VideoWindow window = video_window();
        // `p` stands for a window address, not for a byte of video memory. The bank is looked up
        // at each store or read, so moving the window changes what the same `p` reaches.
        auto p = window[0x1234];
        p = 0x11;
        Regs r = rig.window_call(0x0000, c.bank3_position);
        EXPECT_EQ(r.ax, 0x004F);
        p = 0x33;  // the same window address, now in bank 3
        const uint8_t* vram = rig.m.video_memory();
        EXPECT_EQ(vram[0x1234], 0x11);
        EXPECT_EQ(vram[3 * 0x10000 + 0x1234], 0x33);
        // Sub-function 01h in BH asks for the position, returned in DX, and does not count as a
        // move.
        EXPECT_EQ(rig.vbe(0x4F05, 0x0100).dx, c.bank3_position);
        EXPECT_EQ(rig.bios.window_position(), c.bank3_position);

        // Back to bank 0 through INT 10h: the first store shows again.
        EXPECT_EQ(rig.vbe(0x4F05, 0x0000, 0, 0).ax, 0x004F);
        EXPECT_EQ(uint8_t(p), 0x11);
        // The far call and the INT 10h call each moved the window, but only the first went through
        // the window function.
        EXPECT_EQ(rig.bios.window_moves(), 2u);
        EXPECT_EQ(rig.bios.window_function_calls(), 1u);
    }
}

TEST(VideoBiosTest, WindowRequestsThatCannotBeMetFail) {
    struct Case {
        const char* what;
        VideoBiosConfig config;
        uint16_t bx, dx;
    } cases[] = {
        {"window B", {}, 0x0001, 1},
        {"past the end of video memory", {}, 0x0000, 16},
        {"past the end at 4 KB", {.granularity_kb = 4}, 0x0000, 256},
        {"unknown sub-function", {}, 0x0200, 1},
        {"function 05h fails", {.failing_functions = 0x0020}, 0x0000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.config);
        // With mode 103h set, text mode cannot be the reason for a refusal.
        rig.vbe(0x4F02, 0x103);
        EXPECT_EQ(rig.vbe(0x4F05, c.bx, 0, c.dx).ax, 0x014F);
        // The far call must refuse the same requests as INT 10h, including when function 05h is
        // set to fail. Neither may move the window or count a move.
        EXPECT_EQ(rig.window_call(c.bx, c.dx).ax, 0x014F);
        EXPECT_EQ(rig.m.video_window_offset(), 0u);
        EXPECT_EQ(rig.bios.window_moves(), 0u);
    }
}

TEST(VideoBiosTest, FailingFunctionMask) {
    for (int fn = 0; fn <= 5; ++fn) {
        SCOPED_TRACE(fn);
        // Bit n of the mask makes function 4F0nh fail, so each pass breaks exactly one function.
        Rig rig({.failing_functions = uint16_t(1u << fn)});
        uint16_t mode_before = rig.bios.current_mode();
        // The arguments suit the function under test: the mode goes in BX for a mode set and in CX
        // for mode information, and otherwise CX = 000Fh selects all state parts. A failure then
        // comes from the mask and not from a bad request.
        Regs r = rig.vbe(uint16_t(0x4F00 | fn), fn == 2 ? 0x103 : 0, fn == 1 ? 0x103 : 0x000F, 0,
                         kStateSeg, 0);
        EXPECT_EQ(r.ax, 0x014F);
        EXPECT_EQ(rig.bios.current_mode(), mode_before);
    }
}

TEST(VideoBiosTest, ModeSetsAndVideoMemory) {
    Rig rig;
    EXPECT_EQ(rig.vbe(0x4F03).bx, 0x0003);
    // 800 * 600 - 1 = 479999 is the last byte of the 103h picture, so clearing only part of the
    // screen would be noticed.
    rig.m.video_memory()[479999] = 0x5A;
    EXPECT_EQ(rig.vbe(0x4F02, 0x8103).ax, 0x004F);  // bit 15: keep video memory
    EXPECT_EQ(rig.m.video_memory()[479999], 0x5A);
    // The mode reads back as 0103h, without the keep-memory bit it was set with.
    EXPECT_EQ(rig.vbe(0x4F03).bx, 0x0103);
    EXPECT_TRUE(rig.bios.graphics_mode());
    EXPECT_EQ(rig.vbe(0x4F02, 0x0103).ax, 0x004F);
    EXPECT_EQ(rig.m.video_memory()[479999], 0);

    EXPECT_EQ(rig.vbe(0x4F02, 0x0101).ax, 0x014F);  // not offered
    // A refused mode set leaves the current mode in place.
    EXPECT_EQ(rig.vbe(0x4F03).bx, 0x0103);

    EXPECT_EQ(rig.vbe(0x4F02, 0x0003).ax, 0x004F);
    EXPECT_EQ(rig.vbe(0x4F03).bx, 0x0003);
    rig.vbe(0x4F02, 0x0103);
    Regs r;
    // A mode set through AH = 00h must also show in the VBE's own query. It fills the text page
    // with blanks of attribute 07h.
    r.ax = 0x0003;  // the legacy mode set
    rig.int10(r);
    EXPECT_EQ(rig.vbe(0x4F03).bx, 0x0003);
    EXPECT_EQ(rig.m.read8(0xB8000), ' ');
    EXPECT_EQ(rig.m.read8(0xB8001), 0x07);
}

TEST(VideoBiosTest, SaveAndRestoreBringBackModeDacAndWindow) {
    Rig rig;
    // The state the program finds at start: a graphics mode with a palette
    // of its own and the window on bank 2.
    rig.vbe(0x4F02, 0x103);
    const auto palette = ramp_palette(5);
    rig.load_dac(palette);
    rig.vbe(0x4F05, 0x0000, 0, 2);
    rig.m.video_memory()[2 * 0x10000 + 10] = 0x77;

    // Sub-function 00h only asks for the size, which comes back in BX in blocks of 64 bytes. It
    // must exceed 768, the size of the DAC table alone.
    Regs size = rig.vbe(0x4F04, 0, 0x000F, 0x0000);
    ASSERT_EQ(size.ax, 0x004F);
    const uint32_t bytes = uint32_t(size.bx) * 64;
    ASSERT_GT(bytes, 768u);
    uint8_t* buffer = rig.m.ptr(FarPtr{0, kStateSeg});
    // 64 bytes beyond the reported size are filled too, and they must come through the save
    // unchanged.
    std::memset(buffer, 0xEE, bytes + 64);
    Regs save;
    save.ax = 0x4F04;
    save.dx = 0x0001;
    save.cx = 0x000F;
    save.es = kStateSeg;
    save.bx = 0;
    EXPECT_EQ(rig.int10(save).ax, 0x004F);
    for (uint32_t i = bytes; i < bytes + 64; ++i)
        ASSERT_EQ(buffer[i], 0xEE) << "save wrote past its size";

    // Everything changes: text mode, its palette, the window at 0.
    rig.vbe(0x4F02, 0x0003);
    // If the text mode set had not changed the palette and the window, the checks after the
    // restore would prove nothing.
    ASSERT_NE(rig.dac(), palette);
    ASSERT_EQ(rig.m.video_window_offset(), 0u);

    Regs restore = save;
    restore.dx = 0x0002;
    EXPECT_EQ(rig.int10(restore).ax, 0x004F);
    EXPECT_EQ(rig.vbe(0x4F03).bx, 0x0103);
    EXPECT_EQ(rig.dac(), palette);
    EXPECT_EQ(rig.vbe(0x4F05, 0x0100).dx, 2);
    // The byte was stored at 2 * 10000h + 10, so it appears at window offset 10 once bank 2 is
    // mapped again.
    EXPECT_EQ(uint8_t(video_window()[10]), 0x77);
}

TEST(VideoBiosTest, TextStateSavedAtStartComesBackAfterGraphics) {
    Rig rig;
    const auto text_dac = rig.dac();
    uint8_t bda_before[0x40];
    // 64 bytes of the BIOS data area from 0040:0049, where the video state is kept. The restore
    // has to bring these back too, because programs read the mode and screen size there directly.
    std::memcpy(bda_before, rig.m.ptr(FarPtr{0x49, 0x40}), sizeof bda_before);
    Regs save;
    save.ax = 0x4F04;
    save.dx = 0x0001;
    save.cx = 0x000F;
    save.es = kStateSeg;
    ASSERT_EQ(rig.int10(save).ax, 0x004F);

    rig.vbe(0x4F02, 0x103);
    rig.load_dac(ramp_palette(9));
    rig.window_call(0x0000, 5);

    Regs restore = save;
    restore.dx = 0x0002;
    ASSERT_EQ(rig.int10(restore).ax, 0x004F);
    EXPECT_EQ(rig.dac(), text_dac);  // before any mode set could reload it
    EXPECT_EQ(rig.vbe(0x4F03).bx, 0x0003);
    EXPECT_EQ(std::memcmp(rig.m.ptr(FarPtr{0x49, 0x40}), bda_before, sizeof bda_before), 0);
    EXPECT_EQ(rig.m.video_window_offset(), 0u);
}

TEST(VideoBiosTest, RestoreRefusesABufferThatHoldsNoSavedState) {
    Rig rig;
    rig.vbe(0x4F02, 0x103);
    const auto dac = rig.dac();
    // A buffer of zeros carries no mark of a saved state. The restore must find this out before it
    // changes anything, so mode and DAC are compared afterwards.
    std::memset(rig.m.ptr(FarPtr{0, kStateSeg}), 0, 1024);
    Regs restore;
    restore.ax = 0x4F04;
    restore.dx = 0x0002;
    restore.cx = 0x000F;
    restore.es = kStateSeg;
    EXPECT_EQ(rig.int10(restore).ax, 0x014F);
    EXPECT_EQ(rig.bios.current_mode(), 0x103);
    EXPECT_EQ(rig.dac(), dac);
}

TEST(VideoBiosTest, DacCallsAndPorts) {
    Rig rig;
    // 1012h: a block of three from register 254 wraps to 0; components keep
    // their low 6 bits.
    const uint8_t table[9] = {1, 2, 3, 4, 5, 6, 0x7F, 0x40, 63};
    std::memcpy(rig.m.ptr(FarPtr{0x10, kBlockSeg}), table, 9);
    rig.vbe(0x1012, 254, 3, 0x10, kBlockSeg);
    // This points at the live DAC, so the later port writes to register 9 are visible at d[9 * 3]
    // without fetching it again.
    const uint8_t* d = rig.bios.dac();
    EXPECT_EQ(d[254 * 3 + 0], 1);
    EXPECT_EQ(d[255 * 3 + 2], 6);
    EXPECT_EQ(d[0], 0x3F);
    EXPECT_EQ(d[1], 0x00);
    EXPECT_EQ(d[2], 63);

    // 1017h reads the block back, 1015h one register, 1010h sets one.
    rig.vbe(0x1017, 254, 3, 0x40, kBlockSeg);
    const uint8_t back[9] = {1, 2, 3, 4, 5, 6, 0x3F, 0x00, 63};
    EXPECT_EQ(std::memcmp(rig.m.ptr(FarPtr{0x40, kBlockSeg}), back, 9), 0);
    Regs set1;
    set1.ax = 0x1010;
    set1.bx = 7;
    set1.dx = 0x1100;  // DH red
    set1.cx = 0x2233;  // CH green, CL blue
    rig.int10(set1);
    Regs get1;
    get1.ax = 0x1015;
    get1.bx = 7;
    get1 = rig.int10(get1);
    EXPECT_EQ(get1.dh(), 0x11);
    EXPECT_EQ(get1.ch(), 0x22);
    EXPECT_EQ(get1.cl(), 0x33);

    // The DAC's own ports: write index, three components, read back.
    outp(0x3C8, 9);
    outp(0x3C9, 10);
    outp(0x3C9, 20);
    outp(0x3C9, 30);
    // Reading has its own index port. After three components have been written the index has moved
    // on, so it must be set back to 9 before the read.
    outp(0x3C7, 9);
    EXPECT_EQ(inp(0x3C9), 10);
    EXPECT_EQ(inp(0x3C9), 20);
    EXPECT_EQ(inp(0x3C9), 30);
    EXPECT_EQ(d[27], 10);
}

TEST(VideoBiosTest, FontCallReturnsTheRomGlyphTable) {
    Rig rig;
    Regs r;
    r.ax = 0x1130;
    // BH = 06h selects the 8x16 font. The table's address returns in ES:BP, the bytes per
    // character in CX, and the last row number in DL: 24 for 25 rows.
    r.bx = 0x0600;
    r = rig.int10(r);
    EXPECT_EQ(r.es, 0xC000);
    EXPECT_EQ(r.cx, 16);
    EXPECT_EQ(r.dl(), 24);
    const uint8_t* font = rig.m.ptr(FarPtr{r.bp, r.es});
    auto glyph = [&](int c) { return std::vector<uint8_t>(font + 16 * c, font + 16 * c + 16); };
    EXPECT_EQ(glyph(' '), std::vector<uint8_t>(16, 0));
    // Every printable character has a glyph of its own.
    for (int c = 0x21; c < 0x7F; ++c) {
        SCOPED_TRACE(c);
        EXPECT_NE(glyph(c), std::vector<uint8_t>(16, 0));
        // Comparing with every earlier character covers each pair once.
        for (int other = 0x21; other < c; ++other) EXPECT_NE(glyph(c), glyph(other)) << other;
    }
    // 'A': a closed top, open bottom, two legs: the top row of ink is
    // narrower than the widest row.
    auto a = glyph('A');
    // This loop ends only on a row with ink, so it depends on 'A' not being blank, which the loop
    // above has checked.
    int first = 0;
    while (a[first] == 0) ++first;
    int top_bits = __builtin_popcount(a[first]);
    int widest = 0;
    for (uint8_t row : a) widest = std::max(widest, __builtin_popcount(row));
    EXPECT_LT(top_bits, widest);

    // The row count follows the current mode, so the mode is set before asking again: 600 / 16
    // gives 37 whole rows, reported as 36.
    rig.vbe(0x4F02, 0x103);
    EXPECT_EQ(rig.int10(Regs{.ax = 0x1130, .bx = 0x0600}).dl(), 36);  // 37 rows of 16 in 600
}

TEST(VideoBiosTest, UnknownFunctionsLeaveTheRegistersAlone) {
    Rig rig;
    Regs vbe9 = rig.vbe(0x4F09, 1, 2, 3);
    // A VBE marks a function as supported by returning 4Fh in AL, so an unknown one must return
    // something else there.
    EXPECT_NE(vbe9.al(), 0x4F);
    Regs other;
    other.ax = 0x5501;
    other.bx = 0x1234;
    Regs out = rig.int10(other);
    EXPECT_EQ(out.ax, 0x5501);
    EXPECT_EQ(out.bx, 0x1234);
    // Without a VBE every 4Fxxh call comes back as it went in.
    Rig none({.vbe_present = false});
    for (uint16_t ax : {0x4F01, 0x4F02, 0x4F03, 0x4F04, 0x4F05})
        EXPECT_EQ(none.vbe(ax, 0x103, 0x103).ax, ax);
}

}  // namespace
}  // namespace pc
