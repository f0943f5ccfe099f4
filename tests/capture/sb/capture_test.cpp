// The Sound Blaster capture cycle with the real ring functions, against the
// emulated card, 8237 and 8259.
#include "capture/sb/capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "capture/backend.h"
#include "capture/sb/blaster.h"
#include "core/capture_ring.h"
#include "core/lifecycle.h"
#include "core/settings.h"
#include "dos/dosrt.h"
#include "dos/pc.h"
#include "support/line_two_check.h"
#include "support/program_fixture.h"

namespace {

using program_fixture::Options;
using program_fixture::ProgramPc;

// Sample n of the input becomes the byte n mod 128 at the card.
program_fixture::Signal ramp() {
    return [](uint64_t n, int, double) { return float((int(n % 128) - 128) / 128.0); };
}

uint8_t next_in_ramp(uint8_t b) {
    return uint8_t((b + 1) % 128);
}

class SbCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        Options o;
        o.signal = ramp();
        p = std::make_unique<ProgramPc>(o);
        bios_vector = p->machine().get_vector(0x0D);
        bios_mask = p->machine().pic()->imr(0);
    }

    pc::SoundBlaster& card() { return *p->sb(); }

    // Start-up as far as capture needs it: buffers, then capture start.
    void begin(int16_t fft_length = 1024, int32_t rate = 44100) {
        ASSERT_FALSE(p->call([&] {
            reset_program_state();
            settings.fft_length = fft_length;
            settings.sample_rate = rate;
            update_step_rate();
            allocate_buffers();
            capture_start();
        }));
    }
    // Moves the clock on until the card has ended one more transfer.
    void until_transfer_ends() {
        const uint64_t done = card().transfers_completed();
        ASSERT_FALSE(p->call([&] {
            for (int i = 0; i < 100000 && card().transfers_completed() == done; ++i)
                p->machine().delay(10 * pc::kMicrosecond);
        }));
        ASSERT_EQ(card().transfers_completed(), done + 1);
    }
    void program(const std::function<void()>& code) { ASSERT_FALSE(p->call(code)); }

    uint32_t block_linear(int i) { return p->machine().linear_of(ring.block_data[i]); }
    // The 8237 channel is set up for block i and `length` bytes.
    void expect_transfer_into(int i, int16_t length) {
        const uint32_t linear = block_linear(i);
        EXPECT_EQ(p->dma().base_address(1), linear & 0xFFFF);
        EXPECT_EQ(p->dma().page(1), linear >> 16);
        EXPECT_EQ(p->dma().base_count(1), uint32_t(length - 1));
        EXPECT_EQ(p->dma().mode(1), 0x45);
        EXPECT_TRUE(card().recording());
        EXPECT_EQ(card().transfer_length(), uint32_t(length));
        EXPECT_EQ(transfer_busy, 1);
    }
    void expect_ramp(int block, int16_t length) {
        const uint8_t* b = ring.block_data[block];
        for (int k = 1; k < length; ++k)
            ASSERT_EQ(b[k], next_in_ramp(b[k - 1])) << block << " " << k;
    }

    std::unique_ptr<ProgramPc> p;
    pc::FarPtr bios_vector;
    uint8_t bios_mask = 0;
};

TEST_F(SbCapture, TheFirstTransferStartsAtCaptureStart) {
    const int16_t lengths[] = {1024, 256, 64};
    for (int16_t n : lengths) {
        SCOPED_TRACE(n);
        SetUp();
        begin(n);
        EXPECT_TRUE(capture_running());
        EXPECT_EQ(ring.arm_index, 0);
        EXPECT_EQ(ring.fill_index, 0);
        EXPECT_EQ(ring.block_armed[0], 1);
        // 1024 points: count 1023 in the 8237 and 1023 (1024 bytes) in the DSP.
        expect_transfer_into(0, n);
        EXPECT_FALSE(p->dma().masked(1));
        EXPECT_EQ(card().time_constant(), 234);
        EXPECT_FALSE(card().speaker_on());
        EXPECT_EQ(p->machine().pic()->imr(0), bios_mask & ~0x20);
        EXPECT_NE(p->machine().get_vector(0x0D), bios_vector);
        EXPECT_EQ(old_vector, bios_vector);
    }
}

TEST_F(SbCapture, EachTransferFillsItsBlockAndStartsTheNextArmedOne) {
    begin(1024);
    program([] { arm_next_block(); });  // block 1, while block 0 is in flight
    EXPECT_EQ(ring.arm_index, 1);
    expect_transfer_into(0, 1024);

    until_transfer_ends();
    EXPECT_EQ(ring.block_full[0], 1);
    EXPECT_EQ(ring.block_armed[0], 0);
    EXPECT_EQ(ring.fill_index, 1);
    EXPECT_EQ(ring.completed_blocks, 1);
    expect_transfer_into(1, 1024);
    EXPECT_FALSE(card().interrupt_line()) << "acknowledged at the DSP";
    EXPECT_EQ(p->machine().pic()->isr(0), 0) << "end of interrupt sent";
    expect_ramp(0, 1024);

    until_transfer_ends();
    EXPECT_EQ(ring.block_full[1], 1);
    EXPECT_EQ(ring.fill_index, 2);
    EXPECT_EQ(ring.completed_blocks, 2);
    expect_ramp(1, 1024);
    // The next transfer began at once: at most one sample went by unrecorded.
    const uint8_t last = ring.block_data[0][1023];
    const uint8_t first = ring.block_data[1][0];
    EXPECT_TRUE(first == next_in_ramp(last) || first == next_in_ramp(next_in_ramp(last)));

    // Nothing armed: capture pauses, and stays paused.
    EXPECT_EQ(transfer_busy, 0);
    EXPECT_FALSE(card().transferring());
    program([&] { p->machine().delay(50 * pc::kMillisecond); });
    EXPECT_EQ(ring.fill_index, 2);
    EXPECT_EQ(ring.completed_blocks, 2);

    // The next arm restarts capture into the block at fill_index.
    program([] { arm_next_block(); });
    EXPECT_EQ(ring.arm_index, 2);
    expect_transfer_into(2, 1024);
    until_transfer_ends();
    EXPECT_EQ(ring.block_full[2], 1);
    EXPECT_EQ(ring.fill_index, 3);
    EXPECT_EQ(transfer_busy, 0);
}

TEST_F(SbCapture, TheLengthIsReadWhenATransferStarts) {
    begin(1024);
    program([] {
        arm_next_block();
        settings.fft_length = 128;
    });
    until_transfer_ends();
    expect_transfer_into(1, 128);
    until_transfer_ends();
    EXPECT_EQ(ring.block_full[1], 1);
}

TEST_F(SbCapture, StopPutsBackTheVectorAndTheMask) {
    begin(1024);
    program([&] { p->machine().delay(5 * pc::kMillisecond); });
    ASSERT_TRUE(card().transferring());
    program([] { capture_stop(); });
    EXPECT_FALSE(capture_running());
    EXPECT_EQ(p->machine().get_vector(0x0D), bios_vector);
    EXPECT_EQ(p->machine().pic()->imr(0), bios_mask);
    EXPECT_TRUE(p->dma().masked(1));
    EXPECT_FALSE(card().transferring());
    EXPECT_EQ(card().time_constant(), 0xA5) << "the DSP was reset";
    EXPECT_EQ(transfer_busy, 0);
    EXPECT_TRUE(p->machine().interrupts_enabled());
    const int32_t completed = ring.completed_blocks;
    program([&] { p->machine().delay(50 * pc::kMillisecond); });
    EXPECT_EQ(ring.completed_blocks, completed) << "no interrupt after the stop";

    // A stop in the middle of a transfer does not keep the next start from
    // starting one (the R command stops and starts again).
    program([] {
        settings.sample_rate = 22050;
        capture_start();
    });
    expect_transfer_into(0, 1024);
    EXPECT_EQ(card().time_constant(), 211);
    until_transfer_ends();
    EXPECT_EQ(ring.block_full[0], 1);
    program([] { capture_stop(); });
    EXPECT_EQ(p->machine().get_vector(0x0D), bios_vector);
    EXPECT_EQ(p->machine().pic()->imr(0), bios_mask);
}

// --- failures, through the whole program -------------------------------------

struct Failure {
    const char* blaster;
    const char* output;
};

class SbCaptureFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(SbCaptureFailure, EndsWithItsMessageAndStatus1) {
    Options o;
    o.dos.environment = {"PATH=C:\\", GetParam().blaster};
    ProgramPc p(o);
    const pc::FarPtr bios_vectors[2] = {p.machine().get_vector(0x0D), p.machine().get_vector(0x12)};
    const uint8_t mask = p.machine().pic()->imr(0);
    // The 8237's channels other than the card's are not touched.
    bool dma_masked[4];
    uint32_t dma_address[4];
    for (int c = 0; c < 4; ++c) {
        dma_masked[c] = p.dma().masked(c);
        dma_address[c] = p.dma().base_address(c);
    }
    EXPECT_EQ(p.run(), 1);
    EXPECT_EQ(p.output(), GetParam().output);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(p.dma().masked(c), dma_masked[c]) << "channel " << c;
        if (c != 1) {
            EXPECT_EQ(p.dma().base_address(c), dma_address[c]) << "channel " << c;
        }
    }
    EXPECT_FALSE(capture_running());
    EXPECT_EQ(p.machine().get_vector(0x0D), bios_vectors[0]);
    EXPECT_EQ(p.machine().get_vector(0x12), bios_vectors[1]);
    EXPECT_EQ(p.machine().pic()->imr(0), mask);
    EXPECT_FALSE(p.video().graphics_mode());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SbCaptureFailure,
    ::testing::Values(Failure{"BLASTER=A240 I5 D1", "Soundblaster not found at 0x0240\n"},
                      Failure{"BLASTER=A220 I5 D5",
                              "Error resetting SB DMA channel.\nInvalid DMA channel number.\n"},
                      Failure{"BLASTER=A220 I10 D1",
                              "Soundblaster interrupt 10 is not supported (lines 2 to 7 only).\n"},
                      // The system timer's line.
                      Failure{"BLASTER=A220 I0 D1",
                              "Soundblaster interrupt 0 is not supported (lines 2 to 7 only).\n"},
                      // A base among the system board's chips is not tried: at 4
                      // the DSP's reset port would be the 8237's mask register.
                      Failure{"BLASTER=A4 I5 D1", "Soundblaster not found at 0x0004\n"},
                      Failure{"BLASTER=A I5 D1", "Soundblaster not found at 0x0000\n"}));

// The card's line is left as it was found: line 2, the cascade of an AT,
// is unmasked at power-on and must stay so, or the second 8259 goes quiet.
TEST(SbCaptureLine, StoppingLeavesAnUnmaskedLineUnmasked) {
    Options o;
    o.sb.irq = 2;
    o.dos.environment = {"BLASTER=A220 I2 D1"};
    o.keys = "{wait 500}q";
    ProgramPc p(o);
    const uint8_t mask = p.machine().pic()->imr(0);
    ASSERT_EQ(mask & 0x04, 0);
    EXPECT_EQ(p.run(), 0);
    EXPECT_GT(ring.completed_blocks, 0);
    EXPECT_EQ(p.machine().pic()->imr(0), mask);
}

// A card on line 2 drives line 9 of the slave on an AT; the BIOS passes it
// on as INT 0Ah, where the program hooks it, and the program still ends it
// at the master only. Two ways to the same jumper: BLASTER I2 and the
// emulated card's own setting (FREQTIDE_SB I2).
TEST(SbCaptureLine, LineTwoComesThroughLineNineAndInt0Ah) {
    Options o;
    o.sb.irq = 2;
    o.dos.environment = {"BLASTER=A220 I2 D1"};
    o.keys = "{wait 1000}q";
    ProgramPc p(o);
    p.machine().trace().set_capacity(size_t(1) << 20);
    p.machine().trace().start();
    EXPECT_EQ(p.run(), 0);
    EXPECT_GT(ring.completed_blocks, 20);
    EXPECT_EQ(line_two_check::line_two_fault(p.machine().trace(), 20), "");
    EXPECT_EQ(p.machine().pic()->isr(0), 0);
    EXPECT_EQ(p.machine().pic()->isr(1), 0);
    // Line 9 stays open for the next program.
    EXPECT_EQ(p.machine().pic()->imr(1) & 0x02, 0);
}

// A restart (the R command) that fails while the graphics mode is on puts
// the text screen back before the message is printed.
TEST(SbCaptureRestart, AFailedRestartRestoresTheTextScreenFirst) {
    const struct {
        uint16_t base, dma_channel;
        const char* output;
    } cases[] = {
        {0x240, 1, "Soundblaster not found at 0x0240\n"},
        {0x220, 6, "Error resetting SB DMA channel.\nInvalid DMA channel number.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        ProgramPc p;
        ASSERT_FALSE(p.start());
        ASSERT_TRUE(p.video().graphics_mode());
        std::string output;
        bool printed_in_graphics = false;
        p.dos().set_stdout_sink([&](const char* text, size_t n) {
            printed_in_graphics = printed_in_graphics || p.video().graphics_mode();
            output.append(text, n);
        });
        auto status = p.call([&] {
            capture_stop();
            sb_config.base = c.base;
            sb_config.dma_channel = c.dma_channel;
            capture_start();
        });
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        EXPECT_EQ(output, c.output);
        EXPECT_FALSE(printed_in_graphics);
        EXPECT_FALSE(capture_running());
    }
}

// The offset of block 1 in the data segment, as start-up allocates it.
uint16_t block_1_offset() {
    Options o;
    o.keys = "q";
    ProgramPc p(o);
    EXPECT_EQ(p.run(), 0);
    return uint16_t(p.machine().linear_of(ring.block_data[1]) - uint32_t(o.dos.data_segment) * 16);
}

// The data segment is placed so that block 1 starts 0xFD00 into a 64 KB
// page: it moves to the page boundary, after a message and a key.
TEST(SbCaptureRealign, ABlockNearAPageEndMovesAfterAKey) {
    const uint16_t offset = block_1_offset();
    Options o;
    o.dos.data_segment = uint16_t(((0x1FD00 - offset) & 0xFFFF) >> 4);
    o.dos.far_heap_segment = 0x4000;
    const uint32_t page = (uint32_t(o.dos.data_segment) * 16 + 0xFFFF) & ~0xFFFFu;
    const uint16_t moved = uint16_t(page - uint32_t(o.dos.data_segment) * 16);
    char message[64];
    std::snprintf(message, sizeof message, "Realigning %04X:%04X to %04X:%04X\n",
                  o.dos.data_segment, offset, o.dos.data_segment, moved);

    o.keys = "{Esc}";
    {
        ProgramPc p(o);
        EXPECT_EQ(p.run(), 1);
        EXPECT_EQ(p.output(), message);
    }
    o.keys = "k{wait 200}q";
    ProgramPc p(o);
    EXPECT_EQ(p.run(), 0);
    EXPECT_EQ(p.output().substr(0, std::strlen(message)), message);
    EXPECT_EQ(p.machine().linear_of(ring.block_data[1]), page);
    for (int i = 0; i < 4; ++i) {
        const uint32_t linear = p.machine().linear_of(ring.block_data[i]);
        EXPECT_LE((linear & 0xFFFF) + 1023, 0xFFFFu) << i;
    }
    EXPECT_GT(ring.completed_blocks, 4) << "capture ran into the moved block";
}

}  // namespace
