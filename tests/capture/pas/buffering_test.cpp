// The capture engine: divisions of the circular DMA buffer copied into the
// queued buffers, completion per buffer, the overrun restart, the flush on
// stop, the placement of the DMA buffer and the failures of opening.
#include "capture/pas/buffering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "capture/backend.h"
#include "capture/pas/detect.h"
#include "capture/pas/pcm.h"
#include "core/capture_ring.h"
#include "core/settings.h"
#include "pas_fixture.h"

namespace {

using pas_test::PasPc;

// Runs the capture engine on an emulated PC and checks which part of the DMA buffer reaches which
// queued buffer. record_completion is the callback passed with each buffer; it appends a
// Completion, with copies of the bytes, to the shared completions vector and reads the division
// count through the global card pointer. The Buffering fixture resets both, and its tests call
// open before queue. The tests after it cover the ring's capture control, the placement of the DMA
// buffer, failed openings and the return of far memory.
struct Completion {
    uint8_t* address;
    uint32_t length;
    uint64_t divisions;             // divisions the card had ended by then
    std::vector<uint8_t> bytes;     // the buffer as completed
    std::vector<uint8_t> dma_head;  // the DMA buffer's first `length` bytes then
};
std::vector<Completion> completions;
// Borrowed from the fixture's PasPc, which owns the card; set in SetUp and cleared in TearDown.
pc::PasCard* card = nullptr;

// Both copies are taken inside the callback because the card goes on recording round the circular
// buffer and would overwrite the division. A length of 0, as given on stop, leaves both vectors
// empty.
void record_completion(uint8_t* address, uint32_t length) {
    Completion c{address, length, card->divisions_ended(), {}, {}};
    c.bytes.assign(address, address + length);
    const uint8_t* dma = pc::far_to_ptr<uint8_t>(buffering.dma_buffer);
    c.dma_head.assign(dma, dma + length);
    completions.push_back(std::move(c));
}

class Buffering : public ::testing::Test {
  protected:
    void SetUp() override {
        completions.clear();
        card = &pas_.card();
    }
    void TearDown() override {
        // Closing comes before card is cleared, since record_completion dereferences card if a
        // buffer is handed back during the close.
        pas_.run([] { buffering_close(); });
        card = nullptr;
    }

    void open(int16_t stereo) {
        // Both results start at -1, so a call that did not run fails the checks for 0.
        int16_t opened = -1, formatted = -1;
        pas_.run([&] {
            // Eight divisions in 8 KB make 1024 bytes each: 512 mono or 256 stereo samples of 16
            // bits.
            opened = buffering_open(-1, -1, 8, 8);
            formatted = buffering_set_format(44100, stereo, 0, 16);
        });
        ASSERT_EQ(opened, 0);
        ASSERT_EQ(formatted, 0);
        EXPECT_EQ(buffering.division_size, 1024);
    }
    // Queues `count` buffers of `length` bytes from far memory; the result
    // of each queueing.
    std::vector<int16_t> queue(int count, uint32_t length) {
        std::vector<int16_t> results;
        pas_.run([&] {
            for (int i = 0; i < count; ++i) {
                auto* p = static_cast<uint8_t*>(dosrt::farmalloc(length));
                // The filler makes bytes the engine did not write show up as a break in the ramp.
                std::memset(p, 0xEE, length);
                results.push_back(queue_record_buffer(p, length, record_completion));
            }
        });
        return results;
    }
    bool wait_for_completions(size_t n) {
        return pas_.run_until([n] { return completions.size() >= n; });
    }
    // Everything the completed buffers hold, in completion order.
    static std::vector<uint8_t> joined(size_t from = 0) {
        std::vector<uint8_t> all;
        for (size_t i = from; i < completions.size(); ++i)
            all.insert(all.end(), completions[i].bytes.begin(), completions[i].bytes.end());
        return all;
    }

    PasPc pas_;
};

TEST_F(Buffering, MonoBlocksOf1024TakeTwoDivisionsEach) {
    open(0);
    // The first buffer returns 1 because it starts the recording; the others return 0 because they
    // join one already running.
    EXPECT_EQ(queue(6, 2048), (std::vector<int16_t>{1, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(wait_for_completions(6));
    for (size_t i = 0; i < 6; ++i) {
        // 2048 bytes are two divisions, so block 0 completes at division 2 and block 5 at division
        // 12.
        EXPECT_EQ(completions[i].divisions, 2 * (i + 1)) << "block " << i;
        EXPECT_EQ(completions[i].length, 2048u);
    }
    EXPECT_TRUE(pas_test::is_ramp(joined(), false));
    EXPECT_EQ(buffering.queue_count, 0);
    // Recording goes on with an empty queue; the restart test below depends on that.
    EXPECT_TRUE(buffering.running);
}

TEST_F(Buffering, HalfDivisionsContinueWhereTheyStopped) {
    open(0);
    queue(1, 512);
    ASSERT_TRUE(wait_for_completions(1));
    EXPECT_EQ(completions[0].divisions, 1u);
    EXPECT_EQ(buffering.read_remaining, 512) << "the division is left half read";
    // Two more divisions fill while nothing is queued.
    ASSERT_TRUE(pas_.run_until([] { return card->divisions_ended() >= 3; }));
    // Five buffers take 2560 bytes: the 512 left in division 1 plus the 1024 each of divisions 2
    // and 3.
    queue(5, 512);
    ASSERT_TRUE(wait_for_completions(6));
    // The next interrupt finishes the half division, then takes the two
    // that waited.
    for (size_t i = 1; i < 6; ++i) EXPECT_EQ(completions[i].divisions, 4u) << "block " << i;
    EXPECT_TRUE(pas_test::is_ramp(joined(), false));
    EXPECT_EQ(buffering.read_remaining, 0);
    // Division 4, whose end brought the interrupt, was not needed by the five buffers and stays
    // counted as full.
    EXPECT_EQ(buffering.full_divisions, 1);
}

TEST_F(Buffering, StereoBlocksOf1024TakeFourDivisionsEach) {
    open(1);
    queue(3, 4096);
    ASSERT_TRUE(wait_for_completions(3));
    // 1024 stereo samples of 4 bytes are 4096 bytes, hence four divisions per block.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(completions[i].divisions, 4 * (i + 1));
    EXPECT_TRUE(pas_test::is_ramp(joined(), true));
}

TEST_F(Buffering, EightUntakenDivisionsRestartTheRecording) {
    open(0);
    queue(1, 2048);
    ASSERT_TRUE(wait_for_completions(1));
    ASSERT_EQ(completions[0].divisions, 2u);
    for (uint64_t d = 3; d <= 9; ++d) {
        ASSERT_TRUE(pas_.run_until([d] { return card->divisions_ended() >= d; }));
        // A harmless read of the interrupt mask port gives the pending interrupt a chance to be
        // handled before the count is checked.
        pas_.run([] { pc::inp(0x21); });
        // Divisions 1 and 2 went to the first buffer, so the count of untaken ones is 1 after
        // division 3 and 7 after division 9.
        EXPECT_EQ(buffering.full_divisions, int16_t(d - 2));
    }
    // The eighth: all divisions full, the recording starts over at the
    // first division.
    ASSERT_TRUE(pas_.run_until([] { return card->divisions_ended() >= 10; }));
    pas_.run([] { pc::inp(0x21); });
    EXPECT_EQ(buffering.full_divisions, 0);
    EXPECT_TRUE(buffering.running);
    // The DMA address less than 1024 bytes from its base shows that the card is writing the first
    // division again.
    EXPECT_LT(pas_.dma().current_address(1) - pas_.dma().base_address(1), 1024u);

    queue(1, 2048);
    ASSERT_TRUE(wait_for_completions(2));
    // The restart came at division 10, and a 2048-byte buffer needs the two divisions after it.
    EXPECT_EQ(completions[1].divisions, 12u);
    EXPECT_TRUE(pas_test::is_ramp(completions[1].bytes, false));
    EXPECT_EQ(completions[1].bytes, completions[1].dma_head) << "filled from the new start";
    // What the eight divisions held is gone.
    const int16_t last_before = pas_test::sample_at(completions[0].bytes.data(), 1023);
    const int16_t first_after = pas_test::sample_at(completions[1].bytes.data(), 0);
    // Eight divisions of 512 mono samples were dropped, so the ramp must have moved on by at least
    // 4096 between the two buffers.
    EXPECT_GE(first_after - last_before, 8 * 512);
}

TEST_F(Buffering, StopReleasesEveryQueuedBuffer) {
    open(0);
    queue(2, 2048);
    uint8_t* first = nullptr;
    pas_.run([&] {
        // The head's address is noted before the stop empties the queue, to check that buffers are
        // released oldest first.
        first = buffering.queue[buffering.queue_head].address;
        buffering_stop();
    });
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].address, first);
    // A zero length tells the callback that the buffer came back without data.
    EXPECT_EQ(completions[0].length, 0u);
    EXPECT_EQ(completions[1].length, 0u);
    EXPECT_EQ(buffering.queue_count, 0);
    EXPECT_FALSE(buffering.running);
    EXPECT_FALSE(card->recording());
    // The next buffer starts a new recording.
    EXPECT_EQ(queue(1, 2048), std::vector<int16_t>{1});
    // The stop already left two completions, so the new recording's buffer is the third, at index
    // 2.
    ASSERT_TRUE(wait_for_completions(3));
    EXPECT_TRUE(pas_test::is_ramp(completions[2].bytes, false));
}

TEST_F(Buffering, ADivisionLeftUnacknowledgedAtStopIsNotCountedAfterRestart) {
    open(0);
    queue(1, 2048);
    ASSERT_TRUE(wait_for_completions(1));
    // A division ends while interrupts are off, and recording stops before
    // its interrupt is taken: the card's status keeps bit 3.
    const uint64_t ended = card->divisions_ended();
    pas_.run([&] {
        // With interrupts off, the end of the division can set the card's status bit but the
        // handler can't run before buffering_stop.
        pc::disable();
        while (card->divisions_ended() == ended) pas_.machine().delay(100 * pc::kMicrosecond);
        buffering_stop();
        pc::enable();
    });
    // This is the condition under test; without the leftover bit the rest would prove nothing.
    ASSERT_TRUE(card->interrupt_status() & 0x08);
    completions.clear();
    const uint64_t restart = card->divisions_ended();
    queue(1, 2048);
    ASSERT_TRUE(wait_for_completions(1));
    // Had the leftover bit been counted as a division, the buffer would have completed after a
    // single new one, at restart + 1.
    EXPECT_EQ(completions[0].divisions, restart + 2) << "two divisions really recorded";
    EXPECT_TRUE(pas_test::is_ramp(completions[0].bytes, false));
}

TEST_F(Buffering, AFullQueueRefusesMore) {
    open(0);
    // One more than the queue holds. The first call returns 1 for starting the recording and the
    // last returns 2 for a full queue, with 32 buffers left queued.
    std::vector<int16_t> results = queue(33, 16);
    EXPECT_EQ(results.front(), 1);
    EXPECT_EQ(results.back(), 2);
    EXPECT_EQ(std::count(results.begin(), results.end(), 2), 1);
    EXPECT_EQ(buffering.queue_count, 32);
}

TEST(CaptureControl, StopMarksTheQueuedRingBlocksFull) {
    PasPc pas;
    pas.run([] {
        allocate_buffers();
        capture_start();
        arm_next_block();
    });
    EXPECT_EQ(buffering.queue_count, 2);
    pas.run([] { capture_stop(); });
    EXPECT_EQ(ring.block_full[0], 1);
    EXPECT_EQ(ring.block_full[1], 1);
    // Stopping hands back both queued blocks, and the ring counts them as completed although the
    // recording was cut short.
    EXPECT_EQ(ring.completed_blocks, 2);
    EXPECT_FALSE(capture_running());
}

TEST(Placement, DmaBufferInsideTheRawBlock) {
    // PC DMA can't carry an address across a 64 KB page, so a buffer that would cross one moves up
    // to it. 0x2E010 with 8 KB first rounds to 0x2F000, would end at 0x31000, and so moves to
    // 0x30000.
    const struct {
        uint32_t linear;
        uint16_t kb;
        uint32_t start;  // 0: no placement
    } cases[] = {
        {0x21004, 8, 0x22000},  // 4 bytes past a 4096 boundary: the next one
        {0x21000, 8, 0x21000},  // on a boundary: unchanged
        {0x2E010, 8, 0x30000},  // would straddle 64 KB: the boundary
        {0x2E000, 8, 0x2E000},  // ends exactly at the boundary: stays
        {0x2FC10, 2, 0x30000},  // below 4 KB no rounding, but no straddling
        {0x21004, 2, 0x21004},  {0x23456, 64, 0x30000},  // 64 KB: the next page
        {0x30000, 64, 0x40000}, {0xF1234, 64, 0},  // the next page is beyond the first megabyte
        {0x21000, 65, 0},                          // more than 64 KB: none
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.linear << " " << std::dec << c.kb << " KB");
        const pc::FarPtr p = place_dma_buffer(c.linear, c.kb);
        if (c.start == 0) {
            EXPECT_TRUE(p.is_null());
            continue;
        }
        EXPECT_EQ(p.linear(), c.start);
        EXPECT_EQ(p.segment & 0x0FFF, 0) << "normalized: the segment is a multiple of 0x1000";
        EXPECT_GE(p.linear(), c.linear);
        // The raw block is twice the buffer's size, and the placed buffer must end inside it.
        // 0x23456 with 64 KB is placed at 0x30000 and ends at 0x40000, below the block's end at
        // 0x43456.
        EXPECT_LE(p.linear() + c.kb * 1024u, c.linear + 2u * c.kb * 1024);
    }
}

TEST(CaptureControl, OpeningFailuresEndTheProgramWithEverythingPutBack) {
    const struct {
        const char* name;
        pc::PasConfig pas;
        bool exhaust_far_memory;
        int32_t rate;
        int16_t stereo;
        const char* message;
    } cases[] = {
        {"far memory exhausted", {}, true, 44100, 0, "Error trying to open PCM buffering.\n"},
        {"driver line refused",
         {.irq = 9},
         false,
         44100,
         0,
         "Error trying to open PCM buffering.\n"},
        {"driver channel refused",
         {.dma = 4},
         false,
         44100,
         0,
         "Error trying to open PCM buffering.\n"},
        {"rate refused", {}, false, 44101, 1, "Error setting sample rate.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PasPc pas(c.pas);
        // Two different levels, so that a swapped or defaulted channel shows when they are checked
        // after the failure.
        pas.driver()->set_level(0x00, 6, 37);
        pas.driver()->set_level(0x00, 13, 81);
        const uint16_t filter = pas.driver()->filter();
        const pc::FarPtr vector = pas.machine().get_vector(c.pas.irq < 8 ? 8 + c.pas.irq : 0x71);
        pas.run([&] {
            allocate_buffers();
            settings.sample_rate = c.rate;
            settings.stereo = c.stereo;
            // Far memory is used up after allocate_buffers has run, so the failure falls on the
            // opening and not on the ring's own blocks.
            if (c.exhaust_far_memory)
                while (dosrt::farmalloc(4096)) {
                }
        });
        pas.program().clear_output();
        // capture_start ends the program here with exit code 1, so everything must be put back
        // before it exits.
        EXPECT_EQ(pas.run_to_end([] { capture_start(); }), 1);
        EXPECT_EQ(pas.program().output(), c.message);
        EXPECT_FALSE(capture_running());
        EXPECT_FALSE(pcm_hooked());
        EXPECT_EQ(pas.machine().get_vector(c.pas.irq < 8 ? 8 + c.pas.irq : 0x71), vector);
        EXPECT_FALSE(pas.card().recording());
        EXPECT_EQ(pas.driver()->level(0x00, 6), 37);
        EXPECT_EQ(pas.driver()->level(0x00, 13), 81);
        EXPECT_EQ(pas.driver()->filter(), filter);
    }
}

TEST(CaptureControl, ClosingFreesTheFarMemory) {
    PasPc pas;
    uint32_t before = 0, after = 0;
    auto largest = [] {
        // The largest block the far heap can give, to 1 KB.
        uint32_t lo = 0, hi = 0xA0000;
        // Binary search: lo is a size that was granted, or 0, and hi is one that was refused, or
        // the 640 KB limit. A granted block is freed at once so that the probe does not change the
        // heap.
        while (hi - lo > 1024) {
            const uint32_t mid = (lo + hi) / 2;
            void* p = dosrt::farmalloc(mid);
            if (p) {
                dosrt::farfree(p);
                lo = mid;
            } else {
                hi = mid;
            }
        }
        return lo;
    };
    pas.run([&] {
        before = largest();
        // Repeating the cycle makes a block left allocated by each close add up in the final
        // measurement.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(buffering_open(-1, -1, 8, 8), 0);
            buffering_close();
        }
        after = largest();
    });
    EXPECT_EQ(after, before);
    EXPECT_EQ(buffering.division_size, 0);
}

}  // namespace
