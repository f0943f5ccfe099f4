// Programming the 8237 for Sound Blaster transfers, its error table, and
// the placement of the capture blocks.
#include "capture/sb/dma.h"

#include <gtest/gtest.h>

#include <string>

#include "core/lifecycle.h"
#include "dos/dosrt.h"
#include "dos/pc.h"
#include "support/program_fixture.h"

namespace {

using program_fixture::Options;
using program_fixture::ProgramPc;

// Each code is the index of its text in the array, so the order of the entries matters: code 2
// must give the alignment boundary text and code 12 the channel text. The texts are matched
// exactly.
TEST(SbDma, ErrorMessagesAreTheTable) {
    const char* expected[] = {"",
                              "Region not in contiguous memory.",
                              "Region crossed a physical alignment boundary.",
                              "Unable to lock pages.",
                              "No buffer available.",
                              "Region too large for buffer.",
                              "Buffer currently in use.",
                              "Invalid memory region.",
                              "Region was not locked.",
                              "Number of physical pages greater than table length.",
                              "Ivalid buffer ID.",
                              "Copy out of buffer range.",
                              "Invalid DMA channel number."};
    for (int16_t code = 0; code <= 12; ++code)
        EXPECT_STREQ(dma_error_message(code), expected[code]) << code;
    // One past either end of the table must give an empty text, the same as code 0.
    EXPECT_STREQ(dma_error_message(13), "");
    EXPECT_STREQ(dma_error_message(-1), "");
}

// Runs each of the four channels in both directions, starting from a masked channel and a stale
// error code, so that the values checked can only come from the setup call.
TEST(SbDma, SetupProgramsEveryChannelAndUnmasksIt) {
    ProgramPc p;
    pc::Dma8237& dma = p.dma();
    ASSERT_FALSE(p.call([&] {
        for (uint16_t k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            // 0x5678:0x9ABC is linear 0x6023C: page 6, low 0x023C.
            for (int16_t direction : {0, 1}) {
                // A value the call must overwrite: the 0 expected below then shows that success
                // clears the error.
                dma_error = 99;
                // In the 8237's single mask register bit 2 masks and the low two bits pick the
                // channel. Without this, the unmasked check could pass on what the previous
                // direction left.
                pc::outp(0x0A, uint8_t(4 + k));
                ASSERT_EQ(dma_setup(k, pc::FarPtr{0x9ABC, 0x5678}, 0x03FF, direction), 0);
                EXPECT_EQ(dma_error, 0);
                EXPECT_EQ(dma.base_address(k), 0x023Cu);
                // The 8237 counts transfers minus one, so 0x03FF stands for 1024 bytes.
                EXPECT_EQ(dma.base_count(k), 0x03FFu);
                EXPECT_EQ(dma.page(k), 6);
                // Single transfers with rising addresses; 0x44 writes to memory (recording), 0x48
                // reads from it. The channel is in the low two bits, so channel 1 recording gives
                // 0x45.
                EXPECT_EQ(dma.mode(k), (direction == 0 ? 0x44 : 0x48) + k);
                EXPECT_EQ(dma.physical_address(k), 0x6023Cu);
                EXPECT_FALSE(dma.masked(k));
                // Address and count go in as two bytes each; a flip-flop left set would make the
                // next 16-bit access start at the high byte.
                EXPECT_FALSE(dma.flip_flop(0));
            }
            ASSERT_EQ(dma_reset_channel(k), 0);
            EXPECT_TRUE(dma.masked(k));
        }
    }));
}

// Setup must put back the caller's interrupt state, not simply enable interrupts, so both states
// are tried.
TEST(SbDma, SetupKeepsTheInterruptFlag) {
    ProgramPc p;
    ASSERT_FALSE(p.call([&] {
        pc::enable();
        dma_setup(1, pc::FarPtr{0, 0x3000}, 10, 0);
        EXPECT_TRUE(pc::interrupts_enabled());
        pc::disable();
        dma_setup(1, pc::FarPtr{0, 0x3000}, 10, 0);
        EXPECT_FALSE(pc::interrupts_enabled());
        pc::enable();
    }));
}

// The last byte, linear address plus count, must lie in the same 64 KB page as the first.
// 0x3000:0xFC01 with count 0x03FF ends at 0x40000 and is refused with error 2.
TEST(SbDma, RefusesBadChannelsAndPageCrossings) {
    ProgramPc p;
    ASSERT_FALSE(p.call([&] {
        const struct {
            uint16_t channel;
            pc::FarPtr buffer;
            uint16_t count;
            int16_t result, error;
        } cases[] = {
            {4, {0, 0x3000}, 10, -1, 12},
            {0xFFFF, {0, 0x3000}, 10, -1, 12},
            {1, {0xFC00, 0x3000}, 0x03FF, 0, 0},  // last byte at 0x3FFFF
            {1, {0xFC01, 0x3000}, 0x03FF, -1, 2},
            {1, {0x0010, 0x2FFF}, 0x0000, 0, 0},  // 0x30000: a page start
            {1, {0x000F, 0x2FFF}, 0x0001, -1, 2},
            {5, {0xFC01, 0x3000}, 0x03FF, -1, 12},  // the channel is tested first
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.channel);
            SCOPED_TRACE(c.buffer.offset);
            // A reset masks all channels, so an earlier accepted row cannot disturb the masked
            // check below.
            p.dma().reset();
            EXPECT_EQ(dma_setup(c.channel, c.buffer, c.count, 0), c.result);
            EXPECT_EQ(dma_error, c.error);
            if (c.result != 0) {
                EXPECT_TRUE(p.dma().masked(1)) << "nothing programmed";
            }
        }
        EXPECT_EQ(dma_reset_channel(4), -1);
        EXPECT_EQ(dma_error, 12);
        EXPECT_EQ(dma_reset_channel(3), 0);
        // A successful channel reset also clears the 12 left by the refused one.
        EXPECT_EQ(dma_error, 0);
    }));
}

// Blocks whose linear address has low 16 bits of 0xFC00 or more move to the
// next 64 KB boundary, after a message and a key.
TEST(SbDma, PlaceBlockMovesBlocksNearAPageEnd) {
    // The new offset is the page boundary minus the segment's base: for segment 0x2FB0, 0x30000 -
    // 0x2FB00 = 0x0500.
    const struct {
        uint16_t data_segment, offset;
        const char* keys;
        uint16_t result;
        const char* output;
    } cases[] = {
        {0x2000, 0x0100, "", 0x0100, ""},
        {0x2000, 0xFBFF, "", 0xFBFF, ""},
        {0x2FB0, 0x00FF, "", 0x00FF, ""},  // low 0xFBFF
        {0x2FB0, 0x0100, "x", 0x0500, "Realigning 2FB0:0100 to 2FB0:0500\n"},
        {0x2FB0, 0x04FF, "{Enter}", 0x0500, "Realigning 2FB0:04FF to 2FB0:0500\n"},
        {0x2FB0, 0x0500, "", 0x0500, ""},
        {0x2FC4, 0x0010, "q", 0x03C0, "Realigning 2FC4:0010 to 2FC4:03C0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        Options o;
        o.dos.data_segment = c.data_segment;
        // Above the end of the highest 64 KB data segment used here, 0x2FC40 + 0xFFFF = 0x3FC3F.
        o.dos.far_heap_segment = 0x4000;
        o.keys = c.keys;
        ProgramPc p(o);
        uint16_t result = 0;
        ASSERT_FALSE(p.call([&] { result = place_block(c.offset, 1024); }));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(p.output(), c.output);
        // A moved block starts a page.
        if (result != c.offset) {
            EXPECT_EQ((uint32_t(c.data_segment) * 16 + result) & 0xFFFF, 0u);
        }
    }
}

// Offset 0x0200 is linear 0x2FD00, past the limit, so both halves reach the key wait. Esc there
// ends the program with status 1, after the message has been printed.
TEST(SbDma, PlaceBlockKeyWait) {
    Options o;
    o.dos.data_segment = 0x2FB0;
    o.dos.far_heap_segment = 0x4000;
    {
        o.keys = "{Esc}";
        ProgramPc p(o);
        auto status = p.call([&] { place_block(0x0200, 1024); });
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        EXPECT_EQ(p.output(), "Realigning 2FB0:0200 to 2FB0:0500\n");
    }
    {
        // An extended key goes on, and leaves no scan code behind.
        o.keys = "{F1}z";
        ProgramPc p(o);
        ASSERT_FALSE(p.call([&] {
            EXPECT_EQ(place_block(0x0200, 1024), 0x0500);
            // An extended key arrives as two reads, a zero and then its scan code. If the wait
            // took only the first, this read would return the scan code instead of z.
            EXPECT_EQ(dosrt::getch(), 'z');
        }));
    }
}

}  // namespace
