// The program from start-up to its end, on the emulated PC: the order of
// start-up, the failure table and the normal end.
#include <gtest/gtest.h>

#include <string>

#include "capture/backend.h"
#include "core/capture_ring.h"
#include "core/lifecycle.h"
#include "core/program.h"
#include "core/settings.h"
#include "display/vesa.h"
#include "dos/pc.h"
#include "support/program_fixture.h"

namespace {

using program_fixture::Options;
using program_fixture::ProgramPc;

// The banner's last word differs between the two programs that share these tests.
constexpr const char* kCardMark = kPasBuild ? "(PAS)" : "(SB)";

// Splits at line ends without an empty last entry: "a\nb\n" gives two lines, and empty text gives
// none. Text after the last line end counts as a line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // Without a final line end the rest is taken whole, and the step past the end below then
        // stops the loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

TEST(Lifecycle, NormalEndRestoresTheScreenAndPrintsTheBanner) {
    ProgramPc pc({.keys = "{wait 1500}q"});
    EXPECT_EQ(pc.run(), 0);
    auto lines = lines_of(pc.output());
    ASSERT_EQ(lines.size(), 2u) << pc.output();
    EXPECT_TRUE(lines[0].starts_with("freqtide 1.0")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(kCardMark)) << lines[0];
    EXPECT_FALSE(lines[1].empty());
    // Checked separately, because lines_of gives the same two lines whether or not the text ends
    // with a line end.
    EXPECT_EQ(pc.output().back(), '\n');
    EXPECT_EQ(pc.video().current_mode(), 0x03);
    EXPECT_FALSE(capture_running());
    // 1.5 s of sound at 44100 Hz is about 64 blocks of 1024; the loop
    // analysed them.
    EXPECT_GT(ring.completed_blocks, 40);
    // Both bounds lie well under 64 to leave room for start-up and drawing time.
    EXPECT_GT(frame_count, 40);
}

TEST(Lifecycle, CtrlBreakEndsTheLoopNormally) {
    // An unending key wait would hang; the break must end the run.
    ProgramPc pc({.keys = "{wait 60000}q"});
    // Comes long before the scripted q at 60 s, so an end within 2 s of emulated time can only be
    // due to the break.
    pc.machine().scheduler().after(700 * pc::kMillisecond, [&] { pc.keyboard().ctrl_break(); });
    EXPECT_EQ(pc.run(), 0);
    EXPECT_TRUE(lines_of(pc.output()).at(0).ends_with(kCardMark));
    EXPECT_LT(pc.machine().now(), 2 * pc::kSecond);
    EXPECT_EQ(pc.video().current_mode(), 0x03);
}

struct FailureCase {
    const char* name;
    Options options;
    std::vector<std::string> args;
    // Compared with the whole output, so a message that has no line end is listed without one.
    const char* output;
};

class StartUpFailure : public ::testing::TestWithParam<FailureCase> {};

// Whatever step fails, the program must leave text mode 0x03 on and no capture running.
TEST_P(StartUpFailure, MessageAndStatusOne) {
    const FailureCase& c = GetParam();
    ProgramPc pc(c.options);
    EXPECT_EQ(pc.run(c.args), 1);
    EXPECT_EQ(pc.output(), c.output);
    EXPECT_EQ(pc.video().current_mode(), 0x03);
    EXPECT_FALSE(capture_running());
}

Options with_video(pc::VideoBiosConfig video) {
    Options o;
    o.video = video;
    return o;
}

Options with_small_heap() {
    Options o;
    // Too little for the buffers, so start-up fails when it allocates them.
    o.dos.near_heap_bytes = 6 * 1024;
    return o;
}

// The bit number in failing_functions is the VBE function that fails: bit 4 for saving the state,
// bit 1 for the mode information. The long file name has 20 characters, one more than allowed. The
// first field becomes part of the test's name, so it may hold only letters, digits and
// underscores.
const FailureCase kFailures[] = {
    {"no_vbe", with_video({.vbe_present = false}), {}, "Vesa drivers are not installed.\n"},
    {"no_signature",
     with_video({.good_signature = false}),
     {},
     "Vesa drivers are not installed.\n"},
    {"state_save", with_video({.failing_functions = 1 << 4}), {}, "VESA function 0x04 failed\n"},
    {"buffers", with_small_heap(), {}, "Unable to allocate enough memory for the buffers!\n"},
    {"mode_information",
     with_video({.failing_functions = 1 << 1}),
     {},
     "Error 3 setting VESA mode."},
    {"state_file_name_too_long",
     {},
     {"ABCDEFGHIJKLMNOP.INI"},
     "State file name too long (at most 19 characters): ABCDEFGHIJKLMNOP.INI\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartUpFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Lifecycle, ModeThatCannotBeSet) {
    // A BIOS that knows mode 0x103 but refuses to set it: capture is stopped
    // and the text screen restored before the message, which has no line end.
    ProgramPc pc;
    pc::Machine& m = pc.machine();
    // Read before the vector is replaced; otherwise the new handler would pass calls on to itself
    // without end.
    const pc::FarPtr bios = m.get_vector(0x10);
    const pc::FarPtr refusing =
        m.register_native(0xD000, "refuses mode 0x103", [&m, bios](pc::Regs& r) {
            // The mask drops the top two bits of BX, which are flags and not part of the mode
            // number, so a request that carries them is refused as well.
            if (r.ax == 0x4F02 && (r.bx & 0x3FFF) == 0x103) {
                // AL = 0x4F says that the function is supported, AH = 1 that the call failed.
                r.ax = 0x014F;
                return;
            }
            m.call_interrupt_handler(bios, r);
        });
    m.set_vector(0x10, refusing);
    EXPECT_EQ(pc.run(), 1);
    EXPECT_EQ(pc.output(), "Error 4 setting VESA mode.");
    EXPECT_FALSE(capture_running());
    EXPECT_EQ(pc.video().current_mode(), 0x03);
}

TEST(Lifecycle, FirstArgumentNamesTheStateFile) {
    ProgramPc pc({.keys = "q"});
    pc.write_file("my.ini", "SAMPLE RATE: 11025\r\nFFT LENGTH: 128\r\n");
    // Holds another rate, so reading 11025 below proves that the default file was not used.
    pc.write_file("FREQTIDE.INI", "SAMPLE RATE: 8000\r\n");
    // The switch is applied after the file, so 256 replaces the file's 128.
    EXPECT_EQ(pc.run({"my.ini", "-F256"}), 0);
    EXPECT_STREQ(state_file_name, "my.ini");
    EXPECT_EQ(settings.sample_rate, 11025);
    EXPECT_EQ(settings.fft_length, 256) << "the switches start after the name";
}

TEST(Lifecycle, DefaultStateFileAndSwitchesAsFirstArgument) {
    ProgramPc pc({.keys = "q"});
    pc.write_file("FREQTIDE.INI", "SAMPLE RATE: 8000\r\nFFT LENGTH: 256\r\n");
    // A first argument that starts with a dash is a switch and not a file name, so the default
    // file is still read and supplies the length.
    EXPECT_EQ(pc.run({"-S11025"}), 0);
    EXPECT_STREQ(state_file_name, "FREQTIDE.INI");
    EXPECT_EQ(settings.sample_rate, 11025) << "a switch overrides the state file";
    EXPECT_EQ(settings.fft_length, 256);

    // A slash marks neither a switch nor a file name here. This PC has no state file, so the rate
    // stays at its default.
    ProgramPc slash({.keys = "q"});
    EXPECT_EQ(slash.run({"/S11025"}), 0);
    EXPECT_STREQ(state_file_name, "FREQTIDE.INI");
    EXPECT_EQ(settings.sample_rate, 44100);
    EXPECT_TRUE(slash.output().starts_with(
        "Ignoring unrecognized parameter: /S11025  (use -? for help)\n"));
}

TEST(Lifecycle, NineteenCharacterNameIsTakenWhole) {
    ProgramPc pc({.keys = "q"});
    // 15 letters and the 4 of ".INI" make 19, the longest name accepted.
    pc.write_file("ABCDEFGHIJKLMNO.INI", "FFT LENGTH: 64\r\n");
    EXPECT_EQ(pc.run({"ABCDEFGHIJKLMNO.INI"}), 0);
    EXPECT_STREQ(state_file_name, "ABCDEFGHIJKLMNO.INI");
    EXPECT_EQ(settings.fft_length, 64);
}

TEST(Lifecycle, StartUpLeavesTheDisplayRunning) {
    ProgramPc pc;
    // start() does not enter the loop, so both columns still have their first values, with the
    // cursor ten ahead.
    ASSERT_FALSE(pc.start());
    EXPECT_EQ(pc.video().current_mode(), 0x103);
    EXPECT_TRUE(capture_running());
    EXPECT_TRUE(vbe_mode_active());
    EXPECT_EQ(draw_column, 25);
    EXPECT_EQ(cursor_column, 35);
    // Capture start reset the ring and armed block 0.
    EXPECT_EQ(ring.arm_index, 0);
    EXPECT_EQ(ring.read_index, 0);
    // The panel and the axis are on the screen: the "1" kHz tick at 44100 Hz
    // and 1024 points sits on row 577.
    for (int x = 19; x <= 23; ++x) EXPECT_EQ(pc.pixel(x, 577), 1) << x;
}

TEST(Lifecycle, ResetProgramStateReturnsToPowerOn) {
    // f wraps the length from 1024 to 64 and A wraps the factor from 1 to 8, so both differ from
    // their defaults before the reset.
    ProgramPc pc({.keys = "fA{wait 300}q"});
    EXPECT_EQ(pc.run(), 0);
    // Without a changed value here the checks after the reset would prove nothing.
    ASSERT_NE(settings.fft_length, 1024);
    pc.call([] { reset_program_state(); });
    EXPECT_EQ(settings.fft_length, 1024);
    EXPECT_EQ(settings.accel_factor, 1);
    EXPECT_EQ(frame_count, 0);
    EXPECT_EQ(ring.completed_blocks, 0);
    // The reset also clears the buffer pointer, so frame_buffer must not be read until the program
    // has started again.
    EXPECT_EQ(frame_buffer, nullptr);
    EXPECT_STREQ(state_file_name, "FREQTIDE.INI");
}

}  // namespace
