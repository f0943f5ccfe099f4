// The VESA driver on the emulated video BIOS: detection, the saved state,
// the mode switch and its refusals, banked pixel access and the bank cache.
#include "display/vesa.h"

#include <gtest/gtest.h>

#include "display/display_fixture.h"
#include "display/text.h"
#include "platform/video_bios.h"

namespace {

using display_test::DisplayPc;

// Calls the VESA routines on an emulated PC built new for each test or table row, whose video BIOS
// can be told to fail chosen functions. Driver code runs inside pc.call, which gives nullopt when
// the code returns and the exit status when it ends the program. The tests then compare the
// driver's shared records, screen and saved_video_state, with what the emulated adapter reports.
// Tests that draw call pc.graphics() first to enter the graphics mode.
constexpr uint16_t kFails00 = 1 << 0, kFails01 = 1 << 1, kFails02 = 1 << 2, kFails03 = 1 << 3,
                   kFails04 = 1 << 4;

struct DetectCase {
    const char* name;
    pc::VideoBiosConfig video;
    int16_t result;
};

TEST(VbeDetect, ResultCodes) {
    const DetectCase cases[] = {
        {"present", {}, 0},
        {"no VBE", {.vbe_present = false}, 1},
        {"function 00h fails", {.failing_functions = kFails00}, 1},
        {"no signature", {.good_signature = false}, 2},
    };
    for (const auto& c : cases) {
        DisplayPc pc(c.video);
        // No row expects -1, so a call that ended before the assignment shows up as a failure.
        int16_t result = -1;
        EXPECT_EQ(pc.call([&] { result = vbe_detect(); }), std::nullopt) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(pc.output(), "") << c.name;
    }
}

struct ModeCase {
    uint16_t granularity_kb;
    uint16_t failing;
    int16_t result;
    // 64 divided by the granularity in KB, the number of window units in one 64 KB bank: 4 KB
    // gives 16. Refused rows hold 0, which is not compared.
    int16_t bank_step;  // when the mode is set
};

TEST(VbeSetMode, FillsTheScreenRecordOrRefuses) {
    const ModeCase cases[] = {
        {64, 0, 0, 1},
        {4, 0, 0, 16},
        {1, 0, 0, 64},
        {32, 0, 0, 2},
        // Granularities the bank arithmetic cannot use.
        {0, 0, 3, 0},
        {128, 0, 3, 0},
        {3, 0, 3, 0},
        {48, 0, 3, 0},
        {64, kFails01, 3, 0},
        {64, kFails02, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "granularity " << c.granularity_kb << " failing " << c.failing);
        DisplayPc pc({.failing_functions = c.failing, .granularity_kb = c.granularity_kb});
        int16_t result = -1;
        pc.call([&] { result = vbe_set_mode(0x103); });
        EXPECT_EQ(result, c.result);
        // The driver's own flag and the adapter must agree in both directions: a refused mode
        // leaves neither in graphics.
        EXPECT_EQ(vbe_mode_active(), c.result == 0);
        EXPECT_EQ(pc.video().graphics_mode(), c.result == 0);
        // 255 stands for no bank known to be mapped, since the screen's real banks run from 0 to
        // 7. The first pixel after a mode switch therefore has to map its bank.
        EXPECT_EQ(screen.current_bank, 255);
        if (c.result == 0) {
            EXPECT_EQ(screen.bytes_per_line, 800);
            EXPECT_EQ(screen.bank_step, c.bank_step);
            EXPECT_EQ(screen.window_entry, pc.video().window_function());
        }
    }
}

TEST(VbeSetMode, BankStepScalesTheWindowPosition) {
    DisplayPc pc({.granularity_kb = 4});
    pc.graphics();
    pc.call([] { map_bank(3); });
    // Bank 3 times 16 units of 4 KB is position 48, which is 192 KB or 3 * 65536 bytes into video
    // memory.
    EXPECT_EQ(pc.video().window_position(), 48);
    EXPECT_EQ(pc.machine().video_window_offset(), 3u * 65536);
    EXPECT_EQ(screen.current_bank, 255);  // map_bank leaves the cache alone

    pc.call([] { put_pixel(799, 599, 9); });  // offset 479999: bank 7
    EXPECT_EQ(pc.video().window_position(), 7 * 16);
    EXPECT_EQ(pc.pixel(799, 599), 9);
}

TEST(VbeState, SaveSetRestoreBringsTheTextModeBack) {
    DisplayPc pc;
    auto status = pc.call([] {
        vbe_save_state();
        // Inside the lambda a failed ASSERT leaves just the lambda, so the restore is skipped
        // while the checks below still run.
        ASSERT_EQ(vbe_set_mode(0x103), 0);
        vbe_restore_state();
    });
    EXPECT_EQ(status, std::nullopt);
    EXPECT_EQ(saved_video_state.saved_mode, 0x03);
    EXPECT_EQ(saved_video_state.state_size, 1024);  // 16 blocks of 64 bytes
    EXPECT_NE(saved_video_state.state_buffer, nullptr);
    EXPECT_EQ(pc.video().current_mode(), 0x03);
    EXPECT_FALSE(vbe_mode_active());
    EXPECT_EQ(pc.output(), "");
}

struct FailureCase {
    const char* name;
    pc::VideoBiosConfig video;
    pc::DosConfig dos;
    bool spoil_buffer;  // make the BIOS refuse the restore
    const char* message;
};

TEST(VbeState, FailuresPrintTheirMessageAndExitWithOne) {
    pc::DosConfig tiny_heap;
    tiny_heap.near_heap_bytes = 512;  // the 1024-byte state buffer does not fit
    const FailureCase cases[] = {
        {"sizing or saving",
         {.failing_functions = kFails04},
         {},
         false,
         "VESA function 0x04 failed\n"},
        {"current mode", {.failing_functions = kFails03}, {}, false, "VESA function 0x03 failed\n"},
        {"no memory for the buffer", {}, tiny_heap, false, "Out of memory\n"},
        {"restore refused", {}, {}, true, "VESA function 0x04 failed\n"},
        {"saved mode cannot be set",
         {.failing_functions = kFails02},
         {},
         false,
         "VESA function 0x02 failed\n"},
    };
    for (const auto& c : cases) {
        DisplayPc pc(c.video, c.dos);
        auto status = pc.call([&] {
            // When the save fails it ends the program, so the two lines after it do not run. The
            // other rows get through the save and fail in the restore.
            vbe_save_state();
            if (c.spoil_buffer) saved_video_state.state_buffer[0] ^= 0xFF;
            vbe_restore_state();
        });
        EXPECT_EQ(status, 1) << c.name;
        EXPECT_EQ(pc.output(), c.message) << c.name;
    }
}

struct PixelCase {
    uint16_t x, y;
    // y * 800 + x, with the bank in the bits above the low 16. Row 81 starts at 64800, so x = 735
    // gives 65535 in bank 0 and x = 736 gives 65536 in bank 1.
    uint32_t offset;
    int16_t bank;
};

TEST(Pixels, LandAtTheirOffsetThroughTheRightBank) {
    const PixelCase cases[] = {
        {0, 0, 0, 0},          {735, 81, 0xFFFF, 0},  // last byte of bank 0
        {736, 81, 0x10000, 1},                        // first byte of bank 1, same row
        {544, 327, 262144, 4}, {799, 599, 479999, 7},
    };
    DisplayPc pc;
    pc.graphics();
    // Goes up with each case, so a value left from an earlier pixel cannot pass for the new one.
    uint8_t colour = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        pc.call([&] { put_pixel(c.x, c.y, uint16_t(0x300 | colour)); });  // only the low byte
        // Looks at video memory directly, because put_pixel and get_pixel sharing one wrong offset
        // would still agree with each other.
        EXPECT_EQ(pc.vram()[c.offset], colour);
        EXPECT_EQ(screen.current_bank, c.bank);
        EXPECT_EQ(pc.machine().video_window_offset(), uint32_t(c.bank) * 65536);
        uint16_t read = 0;
        pc.call([&] { read = get_pixel(c.x, c.y); });
        EXPECT_EQ(read, colour);
        ++colour;
    }
}

TEST(Pixels, TheBankCacheSavesWindowMovesUntilABulkRoutineRuns) {
    DisplayPc pc;
    pc.graphics();
    auto calls = [&] { return pc.video().window_function_calls(); };
    uint32_t start = calls();
    pc.call([] {
        put_pixel(10, 10, 1);
        put_pixel(20, 30, 1);
    });
    // Offsets 8010 and 24020 both lie in bank 0: the first pixel maps it and the second finds it
    // cached.
    EXPECT_EQ(calls(), start + 1);
    EXPECT_EQ(screen.current_bank, 0);

    pc.call([] { fill_rect(0, 0, 3, 3, 5); });
    EXPECT_EQ(screen.current_bank, 255);
    uint32_t after_fill = calls();
    pc.call([] { put_pixel(10, 10, 1); });
    EXPECT_EQ(calls(), after_fill + 1);  // same bank, mapped again
    EXPECT_EQ(screen.current_bank, 0);

    uint16_t read = 0;
    pc.call([&] { read = get_pixel(736, 81); });
    // Reading goes through the same cache: offset 65536 is in bank 1 while bank 0 is mapped, so
    // this costs one more window call.
    EXPECT_EQ(calls(), after_fill + 2);
    EXPECT_EQ(screen.current_bank, 1);
    EXPECT_EQ(read, 0);
}

TEST(ClearScreen, ZeroesTheWholeScreenAndNothingBeyond) {
    DisplayPc pc;
    pc.graphics();
    // Fills the memory with a nonzero value first, so that each zero found later must come from
    // clear_screen and the byte just past the screen can show an overrun.
    pc.fill_vram(0xAA);
    pc.call([] { clear_screen(); });
    EXPECT_EQ(screen.current_bank, 255);
    const uint8_t* v = pc.vram();
    uint32_t nonzero = 0;
    for (uint32_t i = 0; i < display_test::kScreenBytes; ++i) nonzero += v[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    EXPECT_EQ(v[display_test::kScreenBytes], 0xAA);
    uint16_t last = 1;
    pc.call([&] { last = get_pixel(799, 599); });
    EXPECT_EQ(last, 0);
    EXPECT_EQ(pc.machine().video_window_offset(), 7u * 65536);  // left on bank 7
}

}  // namespace
