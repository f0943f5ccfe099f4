// The command-line switches, run on the emulated PC (the unrecognised ones
// print through DOS and wait for a key).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/lifecycle.h"
#include "core/settings.h"
#include "core/switches.h"
#include "dos/dosrt.h"
#include "support/program_fixture.h"

namespace {

// `status` is empty when the parser returned to its caller and holds the exit status when the
// program ended inside it.
struct Parsed {
    std::optional<int> status;
    std::string output;
};

// The arguments stay the caller's: -Wfilename keeps pointing into them, as
// into the program's command line.
Parsed parse(program_fixture::ProgramPc& pc, std::vector<std::string>& args) {
    // The list holds switches only, with no program name in front, and ends with a null pointer
    // that the count leaves out. The pointers lead into `args`, so the strings must not be changed
    // or destroyed while `window_output_name` is in use.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // One machine may serve several calls, so text from an earlier parse is dropped first.
    pc.clear_output();
    Parsed p;
    p.status = pc.call([&] {
        // Each parse starts from the defaults; a switch from an earlier call would otherwise still
        // count.
        reset_program_state();
        parse_switches(int(args.size()), argv.data(), nullptr);
    });
    p.output = pc.output();
    return p;
}

// The arguments and the settings expected once parsing has also normalised them. A case that
// leaves a setting alone lists its default: 44100, 1024, window 0, alpha 1.0.
struct SwitchCase {
    const char* name;
    std::vector<std::string> args;
    int32_t rate;
    int16_t length;
    int16_t window;
    double alpha;
};

class Switches : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(Switches, SetAndNormalise) {
    program_fixture::ProgramPc pc;
    const SwitchCase& c = GetParam();
    // A copy, because the parser takes writable strings and the test parameter is const.
    std::vector<std::string> args = c.args;
    Parsed p = parse(pc, args);
    ASSERT_FALSE(p.status);
    EXPECT_EQ(p.output, "");
    EXPECT_EQ(settings.sample_rate, c.rate);
    EXPECT_EQ(settings.fft_length, c.length);
    EXPECT_EQ(settings.window_function, c.window);
    EXPECT_EQ(settings.gaussian_alpha, c.alpha);
    // None of the cases names an output file, not even ".\win.txt", whose leading dot makes it a
    // window number.
    EXPECT_EQ(window_output_name, nullptr);
}

// Rates are held to 5000..88200. A length is cut to 16 bits before it is normalised: 65600 - 65536
// = 64, and no digits at all also ends as 64. Only the first character after -W picks the window,
// so -W32 is window 3 with the 2 ignored. An alpha that is negative, too large or not a number
// gives 1.0, as does a later -W3 without one. For the last two cases the sums are 46 - 48 = -2 for
// the dot and 0 - 48 = -48 for the end of the string.
const SwitchCase kSwitchCases[] = {
    {"lower_case", {"-s11025", "-f512", "-w1"}, 11025, 512, 1, 1.0},
    {"rate_below_range", {"-S3000"}, 5000, 1024, 0, 1.0},
    {"rate_above_range", {"-S100000"}, 88200, 1024, 0, 1.0},
    {"rate_blanks_and_sign", {"-S +22050"}, 22050, 1024, 0, 1.0},
    {"rate_negative", {"-S-8000"}, 5000, 1024, 0, 1.0},
    {"rate_stops_at_non_digit", {"-S8000Hz"}, 8000, 1024, 0, 1.0},
    {"later_wins", {"-S8000", "-S22050"}, 22050, 1024, 0, 1.0},
    {"length_without_digits", {"-F"}, 44100, 64, 0, 1.0},
    {"length_700", {"-F700"}, 44100, 512, 0, 1.0},
    {"length_low_16_bits", {"-F65600"}, 44100, 64, 0, 1.0},  // 65600 keeps 64
    {"gauss_alpha", {"-W3,0.5"}, 44100, 1024, 3, 0.5},
    {"gauss_default", {"-W3"}, 44100, 1024, 3, 1.0},
    {"gauss_negative_alpha", {"-W3,-2"}, 44100, 1024, 3, 1.0},
    {"gauss_no_comma", {"-W32"}, 44100, 1024, 3, 1.0},
    {"gauss_alpha_reset_by_later", {"-W3,0.5", "-W3"}, 44100, 1024, 3, 1.0},
    {"gauss_alpha_overflow", {"-W3,1e999"}, 44100, 1024, 3, 1.0},
    {"gauss_alpha_not_a_number", {"-W3,nan"}, 44100, 1024, 3, 1.0},
    {"gauss_alpha_exponent", {"-W3,2.5e-1"}, 44100, 1024, 3, 0.25},
    {"window_6", {"-W6"}, 44100, 1024, 6, 1.0},
    // A dot or the end of the argument makes a window number outside 0..6,
    // stored unchanged (the character's value minus that of "0"); it
    // computes Hamming.
    {"window_dot_is_a_number", {"-W.\\win.txt"}, 44100, 1024, -2, 1.0},
    {"window_nothing", {"-W"}, 44100, 1024, -48, 1.0},
};

INSTANTIATE_TEST_SUITE_P(Cases, Switches, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(SwitchesWindowFile, NamesBeginningWithALetterOrBackslash) {
    program_fixture::ProgramPc pc;
    for (const char* name : {"win.txt", "\\win.txt", "Out"}) {
        std::string arg = std::string("-W") + name;
        // Window 5 is chosen first, so a file name wrongly taken as a window number would be
        // noticed. The vector lives to the end of the loop body, which keeps the stored name valid
        // for the checks.
        std::vector<std::string> args = {"-W5", arg};
        Parsed p = parse(pc, args);
        ASSERT_FALSE(p.status);
        ASSERT_NE(window_output_name, nullptr) << arg;
        EXPECT_STREQ(window_output_name, name);
        EXPECT_EQ(settings.window_function, 5) << "a file name leaves the window alone";
    }
}

TEST(SwitchesUnrecognised, ReportedWithAKeyWait) {
    // The first key comes after 700 ms and ends the wait; the second is there to show that no more
    // than one is taken.
    program_fixture::ProgramPc pc({.keys = "{wait 700}kz"});
    std::vector<std::string> args = {"-X", "-S8000"};
    Parsed p = parse(pc, args);
    ASSERT_FALSE(p.status);
    EXPECT_EQ(p.output, "Ignoring unrecognized switch: -X\nHit any key to continue...\n");
    EXPECT_EQ(settings.sample_rate, 8000) << "parsing goes on after the key";
    uint32_t now = 0;
    int next = 0;
    pc.call([&] {
        // The clock is read before `getch`, so it shows how long the parser itself waited.
        now = dosrt::clock_ms();
        next = dosrt::getch();
    });
    EXPECT_GE(now, 700u) << "the parser waited for the key";
    EXPECT_EQ(next, 'z') << "exactly one key was taken";
}

TEST(SwitchesUnrecognised, LoneDashAndParameters) {
    // One key is enough for three rejected arguments: only an unrecognised switch waits, while a
    // parameter without a dash is reported and passed over.
    program_fixture::ProgramPc pc({.keys = "k"});
    std::vector<std::string> args = {"/S11025", "-", "rate"};
    Parsed p = parse(pc, args);
    ASSERT_FALSE(p.status);
    EXPECT_EQ(p.output,
              "Ignoring unrecognized parameter: /S11025  (use -? for help)\n"
              "Ignoring unrecognized switch: -\n"
              "Hit any key to continue...\n"
              "Ignoring unrecognized parameter: rate  (use -? for help)\n");
    // A slash does not introduce a switch, so the rate stays at its default.
    EXPECT_EQ(settings.sample_rate, 44100);
}

// The complete output of the help switch, compared as a whole, so a change in wording or spacing
// must be made here too.
const char kHelp[] =
    "-Snumber sets the sampling rate.\n"
    "-Fnumber sets the length of the FFT.\n"
    "-W0 selects a Hamming window.  (offset sine) <--default\n"
    "-W1 selects a Hanning window.  (sine)\n"
    "-W2 selects a Blackman window. (two sines)\n"
    "-W3[,alpha] selects a Gaussian window.\n"
    "-W4 selects a Welch window.    (quadratic)\n"
    "-W5 selects a Parzen window.   (triangular)\n"
    "-W6 selects a Rectangular window.\n"
    "-Wfilename saves the windowing function to the specified file.\n"
    "-? or -H displays this message.\n";

TEST(SwitchesHelp, ElevenLinesAndStatusZero) {
    for (const char* sw : {"-?", "-H", "-h"}) {
        // Help ends the program, so each spelling gets a machine of its own.
        program_fixture::ProgramPc pc;
        std::vector<std::string> args = {"-S11025", sw, "-X"};
        Parsed p = parse(pc, args);
        // Status 0 is not the same as an empty status: it shows that the program ended inside the
        // parser, which is why -X after it brings no message and no wait for a key.
        ASSERT_EQ(p.status, 0) << sw;
        EXPECT_EQ(p.output, kHelp) << sw << ": the switch after it is not examined";
    }
}

}  // namespace
