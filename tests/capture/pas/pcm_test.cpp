// The card's PCM hardware as the engine drives it: sample-clock divisors,
// the 8237 on byte and word channels, the division counter, the interrupt
// line and its handler, and the register shadow.
#include "capture/pas/pcm.h"

#include <gtest/gtest.h>

#include "capture/pas/buffering.h"
#include "capture/pas/detect.h"
#include "pas_fixture.h"

namespace {

using pas_test::PasPc;

// The shadow keeps a 16-bit register as two bytes, low byte first: 0x1B at `offset` and 0x00 after
// it read as 27.
uint16_t shadow_word(uint16_t offset) {
    return uint16_t(pas_card.shadow[offset] | (pas_card.shadow[offset + 1] << 8));
}

// The card found and the engine reset, as buffering_open leaves them.
void open_engine() {
    ensure_pas_card();
    pcm_reset();
}

// An 8 KB buffer in far memory whose linear address has bit 16 set, so
// that a word channel's address shows whether that bit moved into bit 15.
pc::FarPtr buffer_with_bit_16() {
    uint32_t base = pc::linear_of(dosrt::farmalloc(0x30000));
    // Rounds up to a 64 KB boundary, then goes one further if bit 16 is clear there: a base of
    // 0x34560 gives 0x40000, then 0x50000, and the buffer starts at 0x51000. At worst this skips
    // 0x20FFF bytes, so the 8 KB still end inside the 0x30000 allocated. Starting 0x1000 into the
    // 64 KB page also keeps the buffer from crossing a page boundary, which the 8237's address
    // counter cannot follow.
    uint32_t at = (base + 0xFFFF) & ~0xFFFFu;
    if (!(at & 0x10000)) at += 0x10000;
    at += 0x1000;
    // The offset comes first, then the segment: 0x51000 becomes offset 0x1000 in segment 0x5000.
    return pc::FarPtr{uint16_t(at & 0xFFFF), uint16_t((at >> 16) << 12)};
}

// The engine takes a plain function as its callback, so the count lives outside the tests; a test
// that reads it sets it to 0 first.
int callback_calls = 0;
void count_callback() {
    ++callback_calls;
}

// The divisor is 1193180 divided by the samples per second of both channels together, with the
// fraction dropped: 44100 stereo gives 1193180 / 88200 = 13.5, hence 13, and 5000 mono gives
// 238.6, hence 238.
TEST(PasPcm, RatesGiveTheTimerDivisor) {
    const struct {
        uint32_t rate;
        int16_t stereo;
        uint16_t divisor;
    } cases[] = {
        {44100, 0, 27}, {44100, 1, 13}, {5000, 0, 238}, {11025, 0, 108}, {22050, 1, 27},
    };
    PasPc pas;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << (c.stereo ? " stereo" : " mono"));
        // Neither success (0) nor refusal (-1), so a result that was not assigned cannot pass.
        int16_t result = -5;
        pas.run([&] {
            open_engine();
            result = pcm_set_format(c.rate, c.stereo, 0, 16);
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(shadow_word(0x14), c.divisor);
        EXPECT_EQ(pcm.mono, c.stereo == 0);
        // The effective rate counts the samples of both channels: 44100 in stereo is 88200.
        EXPECT_EQ(pcm.effective_rate, c.rate * (c.stereo + 1));
    }
}

TEST(PasPcm, RefusedFormatsChangeNothing) {
    const struct {
        uint32_t rate;
        int16_t stereo, bits;
    } cases[] = {
        {44101, 1, 16},                // 88202 per second
        {88201, 0, 16},                // above the top
        {44100, 2, 16},                // no such channel count
        {44100, 0, 10},                // no such sample size
        {0, 0, 16},                    // no clock at all
        {0x80000000u + 22050, 1, 16},  // doubles round to 44100
        {18, 0, 16},                   // the divisor would not fit 16 bits
    };
    PasPc pas;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " stereo " << c.stereo << " bits " << c.bits);
        int16_t result = 0;
        pas.run([&] {
            open_engine();
            // A good format goes in first, so that there is something to preserve: the checks
            // below look for its divisor 27 (1193180 / 44100), its stereo flag, its effective rate
            // and its sample size code after the refusal.
            pcm_set_format(22050, 1, 0, 16);
            result = pcm_set_format(c.rate, c.stereo, 0, c.bits);
        });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(shadow_word(0x14), 27);
        EXPECT_FALSE(pcm.mono);
        EXPECT_EQ(pcm.effective_rate, 44100u);
        EXPECT_EQ(pcm.sample_size_code, 2);
    }
    // 19 Hz is the slowest clock the timer can give.
    int16_t result = -1;
    // 1193180 / 19 is 62798, which fits 16 bits, while 18 Hz would need 66287. The engine is still
    // open from the last case.
    pas.run([&] { result = pcm_set_format(19, 0, 0, 16); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(shadow_word(0x14), 62798);
}

TEST(PasPcm, ProgramsTheChannelItsControllerAndTheDivisionCount) {
    // 8192 bytes in 8 divisions of 16-bit samples: 1024 DMA cycles per
    // division on a byte channel, 512 word cycles on a word channel, whose
    // address and count are halved, bit 16 of the address going to bit 15.
    const struct {
        uint8_t channel;
        uint16_t division;
    } cases[] = {
        {0, 1024}, {1, 1024}, {2, 1024}, {3, 1024}, {5, 512}, {6, 512}, {7, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << int(c.channel));
        pc::PasConfig cfg;
        cfg.dma = c.channel;
        // The card's DMA channel is part of the machine's configuration, so each channel needs a
        // machine of its own.
        PasPc pas(cfg);
        pc::FarPtr buffer{};
        int16_t started = -1;
        callback_calls = 0;
        pas.run([&] {
            open_engine();
            buffer = buffer_with_bit_16();
            // A failed ASSERT leaves only this lambda, not the test. `started` then keeps its -1,
            // and the ASSERT after the run ends the test.
            ASSERT_NE(pcm_set_buffer(buffer, 8, 8), nullptr);
            ASSERT_EQ(pcm_set_format(44100, 0, 0, 16), 0);
            pcm_set_interrupt_callback(count_callback);
            started = pcm_start_record();
        });
        ASSERT_EQ(started, 0);
        const uint32_t linear = buffer.linear();
        const bool word = c.channel >= 4;
        pc::Dma8237& dma = pas.dma();
        EXPECT_FALSE(dma.masked(c.channel));
        // For the 8237, 0x54 means single transfers into memory, ascending, with
        // auto-initialisation, so the buffer is refilled from its start without reprogramming. The
        // low two bits select the channel within its controller: channel 5 gives 0x55.
        EXPECT_EQ(dma.mode(c.channel), 0x54 | (c.channel & 3));
        EXPECT_EQ(dma.page(c.channel), linear >> 16);
        // A word channel counts its address in words: linear 0x51000 halves to 0x28800, of which
        // the low 16 bits are 0x8800. Bit 15 there is the old bit 16, which the page register
        // holds as well.
        EXPECT_EQ(dma.base_address(c.channel), word ? (linear >> 1) & 0xFFFF : linear & 0xFFFF);
        if (word) {
            EXPECT_TRUE(dma.base_address(c.channel) & 0x8000);
        }
        // The 8237 makes one transfer more than its count says, so 8192 bytes are programmed as
        // 8191 and 4096 words as 4095.
        EXPECT_EQ(dma.base_count(c.channel), word ? 4095u : 8191u);
        EXPECT_EQ(pas.card().division_count(), c.division);
        EXPECT_EQ(shadow_word(0x16), c.division);
        EXPECT_EQ(pas.card().divisor(), 27);

        // The samples land in the buffer, one interrupt per 512 of them.
        ASSERT_TRUE(pas.run_until([&] { return pas.card().divisions_ended() >= 3; }));
        // The value read does not matter. Running program code once more lets an interrupt still
        // pending for the third division reach the handler before the calls are counted.
        pas.run([] { pc::inp(0x21); });
        EXPECT_EQ(callback_calls, 3);
        // Three divisions of 1024 bytes each, whatever the channel's width. The recording has not
        // yet come round to the start of the eight, so these are the first samples recorded.
        std::vector<uint8_t> first(pas.machine().linear_ptr(linear),
                                   pas.machine().linear_ptr(linear) + 3 * 1024);
        EXPECT_TRUE(pas_test::is_ramp(first, false));
        pas.run([] { pcm_stop(); });
        EXPECT_TRUE(dma.masked(c.channel));
        EXPECT_FALSE(pas.card().recording());
    }
}

// Channel 4 joins the two controllers on an AT and carries no data. As the number is reduced
// modulo 8 before the check, 12 is refused as well.
TEST(PasPcm, ChannelFourIsRefused) {
    PasPc pas;
    int16_t results[3] = {};
    pas.run([&] {
        open_engine();
        results[0] = pcm_set_dma_channel(4);
        results[1] = pcm_set_dma_channel(12);
        results[2] = pcm_set_dma_channel(9);  // taken modulo 8: channel 1
    });
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(results[1], -1);
    EXPECT_EQ(results[2], 0);
    EXPECT_EQ(pas_card.dma_channel, 1);
}

TEST(PasPcm, StoppingMasksTheLineOnlyWhenNoOtherCardSourceNeedsIt) {
    const struct {
        uint8_t irq;
        uint8_t other_sources;
        bool masked_after;
    } cases[] = {
        {7, 0x00, true},  {7, 0x01, false}, {7, 0x02, false},  {7, 0x10, false},
        {2, 0x00, false}, {10, 0x00, true}, {10, 0x10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "line " << int(c.irq) << " other sources " << int(c.other_sources));
        pc::PasConfig cfg;
        cfg.irq = c.irq;
        PasPc pas(cfg);
        const int chip = c.irq >> 3;
        const uint8_t bit = uint8_t(1u << (c.irq & 7));
        pas.run([&] {
            ASSERT_EQ(buffering_open(-1, -1, 8, 8), 0);
            ASSERT_EQ(buffering_set_format(44100, 0, 0, 16), 0);
            pcm_start_record();
        });
        EXPECT_EQ(pas.pic().imr(chip) & bit, 0) << "unmasked while recording";
        pas.run([&] {
            // Another user of the card (the driver, say) enables its source.
            pas_card.shadow[0x0F] = uint8_t(pas_card.shadow[0x0F] | c.other_sources);
            // Shadow and card must both hold the new source before the stop: the enables are
            // write-only, so the shadow is the record of which other sources are on.
            pc::outp(pas_port(0x0B8B), pas_card.shadow[0x0F]);
            pcm_stop();
        });
        EXPECT_EQ((pas.pic().imr(chip) & bit) != 0, c.masked_after);
        EXPECT_EQ(pas.card().interrupt_enables(), c.other_sources) << "only bit 3 is cleared";
        pas.run([] { buffering_close(); });
    }
}

TEST(PasPcm, ForeignInterruptsGoToThePreviousHandlerWithoutEoi) {
    PasPc pas;
    int foreign = 0;
    // This handler has to be in the vector before the engine opens, since the engine passes
    // foreign interrupts to whatever it found there when it hooked the line. It sends no
    // end-of-interrupt itself, so the in-service bit checked below shows whether the engine sent
    // one.
    pc::FarPtr previous =
        pas.machine().register_native(0x1000, "previous irq 7", [&](pc::Regs&) { ++foreign; });
    pas.machine().set_vector(0x0F, previous);
    callback_calls = 0;
    pas.run([] {
        open_engine();
        pcm_set_interrupt_callback(count_callback);
        pc::outp(0x21, uint8_t(pc::inp(0x21) & ~0x80));
    });
    // Something else on line 7; the card's status has no bit 3.
    pas.pic().raise(7);
    pas.run([] { pc::inp(0x21); });
    EXPECT_EQ(foreign, 1);
    EXPECT_EQ(callback_calls, 0);
    EXPECT_TRUE(pas.pic().isr(0) & 0x80) << "no end-of-interrupt for someone else's interrupt";

    // Once that handler has finished, the card's own interrupt is
    // acknowledged, ended and handed to the callback.
    pas.pic().lower(7);
    pas.run([] {
        pc::outp(0x20, 0x20);
        ASSERT_EQ(buffering_open(-1, -1, 8, 8), 0);
        ASSERT_EQ(buffering_set_format(44100, 0, 0, 16), 0);
        pcm_set_interrupt_callback(count_callback);
        pcm_start_record();
    });
    // Two calls are awaited, not one: the second can only come if the handler ended the first
    // interrupt at the controller.
    ASSERT_TRUE(pas.run_until([&] { return callback_calls >= 2; }));
    EXPECT_EQ(foreign, 1);
    EXPECT_EQ(pas.pic().isr(0), 0);
    EXPECT_EQ(pas.card().interrupt_status() & 0x08, 0);
    pas.run([] { buffering_close(); });
    EXPECT_EQ(pas.machine().get_vector(0x0F), previous);
}

TEST(PasPcm, OnlyAcceptedLinesAreHooked) {
    PasPc pas;
    pc::FarPtr original[16];
    for (int n = 0; n < 16; ++n)
        original[n] = pas.machine().get_vector(uint8_t(n < 8 ? 8 + n : 0x70 + n - 8));
    pas.run([] { open_engine(); });
    ASSERT_TRUE(pcm_hooked());
    const pc::FarPtr handler = pas.machine().get_vector(0x0F);
    ASSERT_NE(handler, original[7]);
    for (int n = 0; n < 16; ++n) {
        SCOPED_TRACE(testing::Message() << "line " << n);
        const bool accepted = (0x9CBC >> n) & 1;
        int16_t result = 0;
        pas.run([&] { result = pcm_set_irq(int16_t(n)); });
        EXPECT_EQ(result, accepted ? 0 : -1);
        EXPECT_EQ(pcm_hooked(), accepted);
        // All sixteen vectors are compared after each change, so a hook left behind on the
        // previous line shows up. A refused line leaves nothing hooked: the old hook is gone by
        // then too.
        for (int m = 0; m < 16; ++m) {
            const pc::FarPtr v = pas.machine().get_vector(uint8_t(m < 8 ? 8 + m : 0x70 + m - 8));
            EXPECT_EQ(v, accepted && m == n ? handler : original[m]) << "vector of line " << m;
        }
    }
    pas.run([] { pcm_unhook_irq(); });
    EXPECT_FALSE(pcm_hooked());
    EXPECT_EQ(pas.machine().get_vector(0x77), original[15]);
}

TEST(PasPcm, TheShadowFollowsEveryWriteOnlyRegister) {
    for (bool driver : {true, false}) {
        SCOPED_TRACE(driver ? "the driver's table" : "the private table");
        pc::PasConfig cfg;
        cfg.driver_present = driver;
        PasPc pas(cfg);
        pc::PasCard& card = pas.card();
        // The card's side gives what was really written to its ports, so a write that bypasses the
        // shadow, or a shadow change that is not sent, makes the two differ.
        auto expect_shadowed = [&](const char* when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(pas_card.shadow[0x0E], card.gates());
            EXPECT_EQ(pas_card.shadow[0x0F] & 0x1F, card.interrupt_enables());
            EXPECT_EQ(pas_card.shadow[0x12], card.pcm_control());
        };
        pas.run([] { open_engine(); });
        expect_shadowed("after reset");
        EXPECT_EQ(shadow_word(0x14), 108) << "the divisor for 11025 Hz";

        pas.run([] {
            ASSERT_EQ(buffering_open(-1, -1, 8, 8), 0);
            ASSERT_EQ(buffering_set_format(44100, 1, 0, 16), 0);
            pcm_start_record();
        });
        expect_shadowed("recording");
        // Routing bits 0..3 kept from the shadow, DMA and PCM on, stereo.
        EXPECT_EQ(card.pcm_control(), 0xC9);
        EXPECT_EQ(card.gates() & 0xC0, 0xC0);
        EXPECT_EQ(card.interrupt_enables(), 0x08);
        EXPECT_EQ(shadow_word(0x14), card.divisor());
        EXPECT_EQ(shadow_word(0x16), card.division_count());
        EXPECT_EQ(pas_card.shadow[0x1A], 0x74) << "the last timer control byte";
        EXPECT_TRUE(card.recording());

        pas.run([] { pcm_stop(); });
        expect_shadowed("stopped");
        // Compared with 0xC9 while recording, the two top bits are cleared and 0x10 is set; the
        // low four routing bits, 9, stay as they were.
        EXPECT_EQ(card.pcm_control(), 0x19) << "PCM and DMA off, playback direction";
        EXPECT_EQ(card.gates() & 0xC0, 0);
        EXPECT_EQ(card.sample_size() & 0x0C, 0);
        pas.run([] { buffering_close(); });
    }
}

TEST(PasPcm, StartIsRefusedWithoutBufferOrRate) {
    PasPc pas;
    int16_t result = 0;
    pas.run([&] {
        open_engine();
        result = pcm_start_record();
    });
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(pas.card().recording());
    EXPECT_EQ(pas.card().gates(), 0);
    // Buffers the engine cannot describe to the controller.
    void* refused[4] = {};
    pas.run([&] {
        refused[0] = pcm_set_buffer(pc::FarPtr{0, 0x3000}, 65, 8);
        // 0xF000 plus 8 KB is 0x11000, more than a 16-bit offset can reach.
        refused[1] = pcm_set_buffer(pc::FarPtr{0xF000, 0x3100}, 8, 8);  // offset overflows
        refused[2] = pcm_set_buffer(pc::FarPtr{0, 0x3000}, 0, 8);
        refused[3] = pcm_set_buffer(pc::FarPtr{0, 0x3000}, 8, 0);
    });
    for (void* r : refused) EXPECT_EQ(r, nullptr);
}

}  // namespace
