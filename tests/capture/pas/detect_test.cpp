// Finding the card: candidate bases, version bits, feature probes and board
// types, the driver's DMA channel and interrupt line, the shadow table.
#include "capture/pas/detect.h"

#include <gtest/gtest.h>

#include "capture/backend.h"
#include "core/capture_ring.h"
#include "core/settings.h"
#include "pas_fixture.h"

namespace {

using pas_test::PasPc;

// Runs the card search inside an emulated PC and checks what it leaves in the global pas_card: the
// port offset, feature word, DMA channel, interrupt line and shadow table. Each test describes its
// hardware in a PasConfig, builds a PasPc from it and calls detect_pas_card() for one search or
// ensure_pas_card() for the path capture uses. Port traffic is counted from the bus trace, so
// watch_ports() has to come before the accesses of interest. Two tests go on to record real
// blocks, to show that the detected state is good enough for capture.
TEST(PasDetect, FindsTheCardAtTheSecondBase) {
    pc::PasConfig cfg;
    cfg.base = 0x384;
    PasPc pas(cfg);
    // Nothing answers at the primary base: its version register floats.
    ASSERT_EQ(pas.machine().port_owner(0x0B8B), nullptr);
    pas.watch_ports();
    pas.run([] { ensure_pas_card(); });
    EXPECT_EQ(pas.accesses(0x0B8B).reads, 1);
    EXPECT_EQ(pas.accesses(0x0B8B).writes, 0) << "0xFF fails before the write test";
    // The offset is the found base XOR 0x388: 0x384 ^ 0x388 = 0x0C. pas_port() applies it to a
    // primary-base address, so 0x0B8B becomes 0x0B87.
    EXPECT_EQ(pas_card.port_xor, 0x000C);
    EXPECT_EQ(pas_port(0x0B8B), 0x0B87);
    EXPECT_EQ(pas_card.feature_word, 0x0641);
    // Once found, later openings do not search again.
    pas.run([] { ensure_pas_card(); });
    // The trace still runs from the first search, so an unchanged count means no new probe.
    EXPECT_EQ(pas.accesses(0x0B8B).reads, 1);
}

TEST(PasDetect, VersionAndFeatureProbesGiveTheBoardType) {
    const struct {
        uint8_t version, ef8b, ff8b;
        int32_t result;
        uint16_t features;
    } cases[] = {
        {1, 0x0C, 0x00, 0x0102, 0x0641},  // bits 10, 9, 6 and 0: type 2
        {1, 0x04, 0x00, 0x0101, 0x0600},  // bits 10 and 9: type 1
        {3, 0x0C, 0x04, 0x0303, 0x0644},  // bit 2 keeps bit 0 clear: type 3
        {7, 0xF3, 0xFB, -2, 0},           // only bit 10: no such board
        {1, 0x08, 0x00, -2, 0},           // bit 2 of 0xEF8B clear: no such board
        {0, 0x0C, 0x04, 0x0000, 0x0000},  // the original board: no probes, type 0
    };
    // A good result holds the version in the high byte and the board type in the low one: 0x0303
    // is version 3, type 3. A card that answers but fits no type gives -2.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << int(c.version) << " EF8B " << int(c.ef8b)
                                        << " FF8B " << int(c.ff8b));
        pc::PasConfig cfg;
        cfg.board_version = c.version;
        cfg.feature_ef8b = c.ef8b;
        cfg.feature_ff8b = c.ff8b;
        PasPc pas(cfg);
        int32_t result = 0;
        // A filler that no row expects, so a match below means the call really stored the word.
        uint16_t features = 0xAAAA;
        pas.run([&] { result = detect_pas_card(0x388, &features); });
        EXPECT_EQ(result, c.result);
        if (c.result >= 0) {
            EXPECT_EQ(features, c.features);
            EXPECT_EQ(pas_card.feature_word, c.features);
        } else {
            // 0xFFFF marks a board that was not identified, which keeps it apart from the original
            // board's valid 0x0000.
            EXPECT_EQ(pas_card.feature_word, 0xFFFF);
        }
        EXPECT_EQ(pas_card.port_xor, 0);
    }
}

TEST(PasDetect, PassesOverBasesThatAreNoSupportedCard) {
    // At 0x388 a newer board of no known type, at 0x384 a register whose
    // version bits follow writes, at 0x38C the genuine card.
    pc::PasConfig unknown;
    // With bit 2 clear this board is refused with -2, as in the table above, and the search has to
    // carry on past it.
    unknown.feature_ef8b = 0x08;
    pc::PasConfig genuine;
    genuine.base = 0x38C;
    PasPc pas(unknown);
    pc::Machine& m = pas.machine();
    const pc::IsaBus bus(&pas.pic(), &pas.dma());
    m.add_device<pc::PasCard>(genuine, bus.irq_line(genuine.irq), bus.dma_channel(genuine.dma),
                              nullptr);
    // 0x0B87 is the version register as seen from base 0x384. The latch returns whatever was last
    // written, which a genuine version register does not.
    const auto& writable = m.add_device<pas_test::LatchRegister>(uint16_t(0x0B87), uint8_t(0x25));
    pas.watch_ports();

    pas.run([] { ensure_pas_card(); });
    // 0x38C ^ 0x388 = 0x04, so the third base was taken.
    EXPECT_EQ(pas_card.port_xor, 0x0004);
    EXPECT_EQ(pas_card.feature_word, 0x0641);
    // The write test put the first value back.
    EXPECT_EQ(pas.accesses(0x0B87).writes, 2);
    // One of the two writes tried another value and the other restored this one, so a foreign
    // device is left as it was found.
    EXPECT_EQ(writable.value(), 0x25);
}

TEST(PasDetect, NoCardKeepsTheDriversChannelAndLine) {
    pc::PasConfig cfg;
    cfg.card_present = false;
    cfg.dma = 5;
    cfg.irq = 10;
    PasPc pas(cfg);
    int32_t result = 0;
    pas.run([&] {
        uint16_t features = 0;
        result = detect_pas_card(0, &features);
    });
    // -1 says that nothing answered at any base, as against -2 for a card of no known type.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(pas_card.dma_channel, 5);
    EXPECT_EQ(pas_card.irq, 10);
    EXPECT_EQ(pas_card.feature_word, 0xFFFF);
    EXPECT_EQ(pas_card.port_xor, 0);
}

TEST(PasDetect, AGivenBaseIsTheOnlyOneTried) {
    pc::PasConfig cfg;
    cfg.card_present = false;
    PasPc pas(cfg);
    const uint16_t bases[] = {0x388, 0x384, 0x38C, 0x288};
    auto version_reads = [&](int i) {
        // Moves the version register to the given base: for 0x288 the difference is 0x100, which
        // gives port 0x0A8B.
        return pas.accesses(uint16_t(0x0B8B ^ (bases[i] ^ 0x388))).reads;
    };
    pas.watch_ports();
    int32_t result = 0;
    pas.run([&] {
        uint16_t features = 0;
        result = detect_pas_card(0x38C, &features);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(version_reads(0) + version_reads(1) + version_reads(3), 0);
    EXPECT_EQ(version_reads(2), 1);
    // Base 0 tries all four in order.
    pas.run([&] {
        uint16_t features = 0;
        detect_pas_card(0, &features);
    });
    for (int i = 0; i < 4; ++i) EXPECT_GE(version_reads(i), 1) << std::hex << bases[i];
}

TEST(PasDetect, WithoutTheDriverCaptureUsesThePrimaryBaseAsANewerBoard) {
    pc::PasConfig cfg;
    cfg.driver_present = false;
    PasPc pas(cfg);
    pas.run([] { ensure_pas_card(); });
    // The card is there but is not looked for without its driver: the offset stays 0, and the
    // feature word stays at its unidentified value, which capture treats as a newer board.
    EXPECT_EQ(pas_card.port_xor, 0);
    EXPECT_EQ(pas_card.feature_word, 0xFFFF);
    EXPECT_EQ(pas_card.dma_channel, 1);
    EXPECT_EQ(pas_card.irq, 7);
    // The private shadow table.
    ASSERT_NE(pas_card.shadow, nullptr);
    for (int i = 0; i < 36; ++i)
        EXPECT_EQ(pas_card.shadow[i], i == 0x0C ? 0x31 : i == 0x12 ? 0x09 : 0) << i;

    // The buffers must exist before capture_start() points a transfer at them; service_ring() then
    // does a round of the main loop's ring work.
    pas.run([] {
        allocate_buffers();
        capture_start();
        service_ring();
    });
    ASSERT_TRUE(pas.run_until([] { return ring.completed_blocks >= 2; }));
    EXPECT_TRUE(pas.card().recording());
    EXPECT_EQ(pas.card().sample_size() & 0x0C, 0x04) << "16-bit samples set on a newer board";
    // 2048 bytes are 1024 mono frames of 16 bits, and is_ramp() fails on any frame skipped or
    // repeated.
    EXPECT_TRUE(pas_test::is_ramp({ring.block_data[0], ring.block_data[0] + 2048}, false));
    pas.run([] { capture_stop(); });
    EXPECT_FALSE(pas.card().recording());
}

TEST(PasDetect, TheDriversShadowTableIsShared) {
    PasPc pas;
    pas.run([] { ensure_pas_card(); });
    // Compares addresses, not contents: program and driver must work on the same bytes, so that
    // what one stores the other sees.
    EXPECT_EQ(pas_card.shadow, pc::far_to_ptr<uint8_t>(pas.driver()->shadow_table()));
}

TEST(PasDetect, AnOriginalBoardNeverSeesTheSampleSizeRegister) {
    pc::PasConfig cfg;
    cfg.board_version = 0;
    PasPc pas(cfg);
    // This board has nothing at the sample-size port, so an access would go unanswered; the trace
    // would still record it.
    ASSERT_EQ(pas.machine().port_owner(0x8389), nullptr);
    pas.watch_ports();
    pas.run([] {
        allocate_buffers();
        capture_start();
        service_ring();
    });
    EXPECT_EQ(pas_card.feature_word, 0x0000);
    ASSERT_TRUE(pas.run_until([] { return ring.completed_blocks >= 2; }));
    // Block 1 is filled after the first block has ended, so this also covers the handover from one
    // block to the next.
    EXPECT_TRUE(pas_test::is_ramp({ring.block_data[1], ring.block_data[1] + 2048}, false));
    pas.run([] { capture_stop(); });
    // Counted after capture_stop(), so that detection, start, transfers and stop are all covered.
    const pas_test::PortAccesses sample_size = pas.accesses(0x8389);
    EXPECT_EQ(sample_size.reads + sample_size.writes, 0);
}

}  // namespace
