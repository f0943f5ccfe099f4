// The DSP commands against the emulated Sound Blaster.
#include "capture/sb/dsp.h"

#include <gtest/gtest.h>

#include "capture/backend.h"
#include "core/lifecycle.h"
#include "dos/pc.h"
#include "support/program_fixture.h"

namespace {

using program_fixture::Options;
using program_fixture::ProgramPc;

pc::SoundBlaster* card(ProgramPc& p) {
    return p.sb();
}

TEST(Dsp, TimeConstantsForRates) {
    const struct {
        int32_t rate;
        uint8_t tc;
    } cases[] = {{44100, 234}, {22050, 211}, {11025, 166}, {8000, 131},
                 {5000, 56},   {88200, 245}, {45454, 234}, {45455, 235}};
    for (const auto& c : cases) EXPECT_EQ(time_constant_for_rate(c.rate), c.tc) << c.rate;
}

TEST(Dsp, ResetFindsTheCardAndLeavesTimeConstantA5) {
    ProgramPc p;
    int16_t found = -1;
    ASSERT_FALSE(p.call([&] {
        reset_program_state();
        found = dsp_reset();
    }));
    EXPECT_EQ(found, 0xA5);
    EXPECT_EQ(card(p)->time_constant(), 0xA5);
}

TEST(Dsp, ResetFindsNothingAtAnotherBase) {
    ProgramPc p;
    int16_t found = -1;
    ASSERT_FALSE(p.call([&] {
        reset_program_state();
        dsp_set_base(0x240);
        found = dsp_reset();
    }));
    EXPECT_EQ(found, 0);
}

// Each of the 200 tries reads read status one bus cycle (1 us) after the
// last; a DSP answering at the 200th is found, one answering later is not.
TEST(Dsp, AnAnswerAtTheLastTryStillCounts) {
    for (int answer_us : {20, 100, 200, 201, 400}) {
        Options o;
        o.sb.reset_answer_delay = answer_us * pc::kMicrosecond;
        ProgramPc p(o);
        int16_t found = -1;
        ASSERT_FALSE(p.call([&] {
            reset_program_state();
            found = dsp_reset();
        }));
        EXPECT_EQ(found, answer_us <= 200 ? 0xA5 : 0) << answer_us;
    }
}

TEST(Dsp, CommandsReachTheCard) {
    ProgramPc p;
    ASSERT_FALSE(p.call([&] {
        reset_program_state();
        ASSERT_NE(dsp_reset(), 0);
        dsp_speaker(1);
        EXPECT_TRUE(card(p)->speaker_on());
        dsp_speaker(2);  // only bit 0 counts
        EXPECT_FALSE(card(p)->speaker_on());
        dsp_set_time_constant(0x1EA);  // low 8 bits
        EXPECT_EQ(card(p)->time_constant(), 0xEA);
        dsp_start_input(0, 0x1234);
        EXPECT_TRUE(card(p)->recording());
        EXPECT_EQ(card(p)->transfer_length(), 0x1235u);
        dsp_start_input(1, 99);
        EXPECT_TRUE(card(p)->transferring());
        EXPECT_FALSE(card(p)->recording());
        EXPECT_EQ(card(p)->transfer_length(), 100u);
    }));
}

// A DSP that stays busy ends the program with a message instead of
// hanging it.
TEST(Dsp, AWriteWaitThatNeverEndsEndsTheProgram) {
    ProgramPc p;
    auto status = p.call([&] {
        reset_program_state();
        pc::outp(dsp_reset_port, 1);  // held in reset: busy for ever
        dsp_write(0xD1);
    });
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(p.output(), "Soundblaster DSP at 0x0220 does not take commands.\n");
    EXPECT_GE(p.machine().now() / pc::kMillisecond, kDspWriteTimeoutMs);
    EXPECT_LT(p.machine().now() / pc::kMillisecond, kDspWriteTimeoutMs + 20);
}

}  // namespace
