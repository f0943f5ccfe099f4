// The state file: the reader's matching rules, the writer's lines, a round
// trip of every field and the S command's dialogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/window.h"
#include "core/capture_ring.h"
#include "core/lifecycle.h"
#include "core/normalise.h"
#include "core/program.h"
#include "core/settings.h"
#include "core/state_file.h"
#include "display/layout.h"
#include "display/text.h"
#include "dos/dosrt.h"
#include "support/program_fixture.h"
#include "support/settings_check.h"

namespace {

using program_fixture::ProgramPc;

// Reads `text` as FREQTIDE.INI into the defaults (nothing normalised).
Settings read_text(const std::string& text) {
    // The machine lives only inside this function, but `settings` is a global that outlives it, so
    // the caller gets a copy of what the reader left there.
    ProgramPc pc;
    pc.write_file("FREQTIDE.INI", text);
    pc.call([] {
        // The reset comes first because the reader changes only the fields it finds in the text;
        // otherwise values from an earlier test would show through as results.
        reset_program_state();
        read_state_file();
    });
    return settings;
}

// One text and the check run on the settings it yields. `name` becomes the end of the test's name,
// so it must be unique and hold only letters, digits and underscores.
struct ReadCase {
    const char* name;
    std::string text;
    std::function<void(const Settings&)> expect;
};

class StateFileReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StateFileReader, Reads) {
    GetParam().expect(read_text(GetParam().text));
}

// Letter case and blanks inside a key do not matter, but a blank before the key or before the
// colon makes the line match nothing, and the default stays. Integers stop at the first character
// that is not a digit and keep their low 16 bits where the field is that narrow: 70000 - 65536 =
// 4464. A line longer than 79 characters is read in pieces, so the key after 79 `#` characters
// counts as the start of a line.
const ReadCase kReadCases[] = {
    {"lower_case_no_space", "sample rate:11025\r\n",
     [](const Settings& s) { EXPECT_EQ(s.sample_rate, 11025); }},
    {"no_blank_in_key", "SAMPLERATE: 11025\r\n",
     [](const Settings& s) { EXPECT_EQ(s.sample_rate, 11025); }},
    {"run_of_blanks_in_key", "Sample \t  rate: 11025\r\n",
     [](const Settings& s) { EXPECT_EQ(s.sample_rate, 11025); }},
    {"leading_blanks_ignored", "  SAMPLE RATE: 11025\r\n",
     [](const Settings& s) { EXPECT_EQ(s.sample_rate, 44100); }},
    {"blank_before_colon_fails", "SAMPLE RATE : 11025\r\n",
     [](const Settings& s) { EXPECT_EQ(s.sample_rate, 44100); }},
    {"digits_then_junk", "FFT LENGTH: 512x\r\n",
     [](const Settings& s) { EXPECT_EQ(s.fft_length, 512); }},
    {"no_digits", "FFT LENGTH: x512\r\nSAMPLE RATE: -\r\n",
     [](const Settings& s) {
         // A value without digits is no value at all: the defaults 1024 and 44100 stay, not 0. A
         // lone minus sign counts as no digits.
         EXPECT_EQ(s.fft_length, 1024);
         EXPECT_EQ(s.sample_rate, 44100);
     }},
    {"sign_and_tab", "Sample rate:\t+22050\r\nDB/Octave gain: -6\r\n",
     [](const Settings& s) {
         EXPECT_EQ(s.sample_rate, 22050);
         EXPECT_EQ(s.octave_gain, -6);
     }},
    {"last_line_wins", "SAMPLE RATE: 8000\r\nPalette: 2\r\nsample rate: 16000\r\n",
     [](const Settings& s) {
         EXPECT_EQ(s.sample_rate, 16000);
         EXPECT_EQ(s.palette, 2);
     }},
    {"sixteen_bits", "FFT LENGTH: 70000\r\n",
     [](const Settings& s) { EXPECT_EQ(s.fft_length, 4464); }},
    {"step_rate_read", "STEP RATE: 5\r\n", [](const Settings& s) { EXPECT_EQ(s.step_rate, 5); }},
    {"tiny_factor", "LOG SCALE FACTOR: 1e-06\r\n",
     [](const Settings& s) { EXPECT_EQ(s.log_scale_factor, 1e-6f); }},
    {"factor_fraction", "Linear scale factor: 2.5\r\n",
     [](const Settings& s) { EXPECT_EQ(s.linear_scale_factor, 2.5f); }},
    // Factors that would break the renderer are ignored.
    {"factor_overflow", "LINEAR SCALE FACTOR: 1e999\r\nLOG SCALE FACTOR: 1e39\r\n",
     [](const Settings& s) {
         // 1e999 is too large even for a double, while 1e39 fits a double but not a float (about
         // 3.4e38 at most), so both limits are covered. At the other end 1e-50 would become 0 as a
         // float and is refused as well.
         EXPECT_EQ(s.linear_scale_factor, 4.0f);
         EXPECT_EQ(s.log_scale_factor, 20.0f);
     }},
    {"factor_not_a_number", "LINEAR SCALE FACTOR: nan\r\nLOG SCALE FACTOR: inf\r\n",
     [](const Settings& s) {
         EXPECT_EQ(s.linear_scale_factor, 4.0f);
         EXPECT_EQ(s.log_scale_factor, 20.0f);
     }},
    {"factor_not_positive", "LINEAR SCALE FACTOR: 0\r\nLOG SCALE FACTOR: -3\r\n",
     [](const Settings& s) {
         EXPECT_EQ(s.linear_scale_factor, 4.0f);
         EXPECT_EQ(s.log_scale_factor, 20.0f);
     }},
    {"factor_underflow", "LINEAR SCALE FACTOR: 1e-50\r\n",
     [](const Settings& s) { EXPECT_EQ(s.linear_scale_factor, 4.0f); }},
    {"long_line_in_pieces", (std::string(79, '#') + "SAMPLE RATE: 8000\r\n").c_str(),
     [](const Settings& s) { EXPECT_EQ(s.sample_rate, 8000); }},
    {"lf_only_lines", "FFT LENGTH: 256\nACCEL FACTOR: 3\n",
     [](const Settings& s) {
         EXPECT_EQ(s.fft_length, 256);
         EXPECT_EQ(s.accel_factor, 3);
     }},
    {"every_key",
     "PIXEL HEIGHT: 3\r\nWINDOW FUNCTION: 5\r\nLOG MODE: 1\r\nLOG SCALE BASE: 12\r\n"
     "EMBOSSED MODE: 1\r\nPALETTE: 6\r\nDB/OCTAVE GAIN: 12\r\n",
     [](const Settings& s) {
         // None of these values is the default, so a key that failed to match would show up here.
         EXPECT_EQ(s.pixel_height, 3);
         EXPECT_EQ(s.window_function, 5);
         EXPECT_EQ(s.log_mode, 1);
         EXPECT_EQ(s.log_scale_base, 12);
         EXPECT_EQ(s.embossed_mode, 1);
         EXPECT_EQ(s.palette, 6);
         EXPECT_EQ(s.octave_gain, 12);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, StateFileReader, ::testing::ValuesIn(kReadCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// The file holds the gain but not the difference order. The order follows from normalising, here 6
// dB giving order 1, so reading alone is not enough before the settings are used.
TEST(StateFileReaderOrder, GainNormalisedToItsOrder) {
    read_text("DB/OCTAVE GAIN: 6\r\n");
    normalise_settings();
    EXPECT_EQ(settings.octave_gain, 6);
    EXPECT_EQ(settings.difference_order, 1);
}

TEST(StateFileReaderMissing, KeepsTheDefaults) {
    ProgramPc pc;
    pc.call([] {
        reset_program_state();
        // A value that is not the default tells "left alone" apart from "set back to the defaults"
        // when there is no file to read.
        settings.sample_rate = 12345;
        read_state_file();
    });
    EXPECT_EQ(settings.sample_rate, 12345);
    EXPECT_EQ(pc.output(), "");
}

// The writer's exact text for default settings, compared byte for byte: the order of the lines,
// the spelling of the keys, CR LF ends and factors without a trailing ".0". STEP RATE can be read
// but is not among the lines written.
const char* const kDefaultLines =
    "Sample rate: 44100\r\n"
    "FFT length: 1024\r\n"
    "Accel factor: 1\r\n"
    "Pixel height: 1\r\n"
    "Window function: 0\r\n"
    "Log mode: 0\r\n"
    "Log scale base: 8\r\n"
    "Log scale factor: 20\r\n"
    "Linear scale factor: 4\r\n"
    "DB/Octave gain: 0\r\n"
    "Embossed mode: 0\r\n"
    "Palette: 0\r\n";

class SaveCommand : public ::testing::Test {
  protected:
    // `start()` yields a status only if the program ended, so an empty result means it is running
    // and ready for keys.
    void SetUp() override { ASSERT_FALSE(pc_.start()); }
    ProgramPc pc_;
};

TEST_F(SaveCommand, WritesTheDefaults) {
    pc_.key("S{Enter}");
    // One build of the program writes two stereo lines after the common ones; the other stops at
    // the palette.
    const std::string want =
        std::string(kDefaultLines) + (kPasBuild ? "Stereo: 0\r\nStereo L-R: 0\r\n" : "");
    EXPECT_EQ(pc_.read_file("FREQTIDE.INI").value_or("(none)"), want);
}

// Every field gets a value other than its default, so a line the writer left out or the reader
// missed would come back as the default and fail.
TEST_F(SaveCommand, RoundTripOfEveryField) {
    settings.sample_rate = 22050;
    settings.fft_length = 256;
    settings.accel_factor = 7;
    settings.pixel_height = 2;
    settings.window_function = 4;
    settings.log_mode = 1;
    settings.log_scale_base = 13;
    settings.log_scale_factor = 1e-6f;
    settings.linear_scale_factor = 1234.5678f;
    settings.octave_gain = 6;
    // Set to agree with the gain of 6 above. It has no line in the file, so it is not compared
    // after the reload.
    settings.difference_order = 1;
    settings.embossed_mode = 1;
    settings.palette = 5;
    // The copy must be taken before the reload below overwrites `settings`.
    const Settings saved = settings;
    // Nonzero, so that the reset made by S can be seen.
    frame_count = 120;
    pc_.key("s{Enter}");
    EXPECT_EQ(frame_count, 0) << "statistics reset";

    const std::string text = pc_.read_file("FREQTIDE.INI").value_or("");
    EXPECT_NE(text.find("Log scale factor: 1e-06\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Linear scale factor: 1234.57\r\n"), std::string::npos) << text;
    pc_.call([] {
        // Back to the defaults first, so that each match below can come only from the file and not
        // from values still in memory.
        settings = default_settings();
        read_state_file();
    });
    EXPECT_EQ(settings.sample_rate, saved.sample_rate);
    EXPECT_EQ(settings.fft_length, saved.fft_length);
    EXPECT_EQ(settings.accel_factor, saved.accel_factor);
    EXPECT_EQ(settings.pixel_height, saved.pixel_height);
    EXPECT_EQ(settings.window_function, saved.window_function);
    EXPECT_EQ(settings.log_mode, saved.log_mode);
    EXPECT_EQ(settings.log_scale_base, saved.log_scale_base);
    // Compared exactly, because "1e-06" reads back as the same float; the linear factor loses
    // digits in the text and is held to its rounded value instead.
    EXPECT_EQ(settings.log_scale_factor, saved.log_scale_factor);
    EXPECT_FLOAT_EQ(settings.linear_scale_factor, 1234.57f) << "six significant digits";
    EXPECT_EQ(settings.octave_gain, saved.octave_gain);
    EXPECT_EQ(settings.embossed_mode, saved.embossed_mode);
    EXPECT_EQ(settings.palette, saved.palette);
}

// A window and a palette without their own formula or table are kept as
// stored: the program runs with Hamming and White, S saves them back
// unchanged, and w/W and p/P step from what is in use. The pixel height is
// settled by the axis drawing.
TEST(SaveCommandStoredValues, WindowAndPaletteOutsideTheirNamesAreSavedAsStored) {
    ProgramPc pc;
    // The file must be in place before `start()`, which reads it and draws the first screen from
    // it.
    pc.write_file("FREQTIDE.INI", "Window function: 9\r\nPalette: 9\r\nPixel height: -3\r\n");
    ASSERT_FALSE(pc.start());
    EXPECT_EQ(settings.window_function, 9);
    EXPECT_EQ(settings.palette, 9);
    EXPECT_EQ(settings_check::drawn_fault(settings), "");
    EXPECT_EQ(settings.pixel_height, 1);
    // The reference is computed with window 0 (Hamming) at the default FFT length of 1024, then
    // compared with the table the program built for the stored 9.
    std::vector<int16_t> hamming(1024);
    compute_window(hamming.data(), 1024, 0, 1.0);
    EXPECT_TRUE(std::equal(hamming.begin(), hamming.end(), window_table));
    const uint8_t* dac = pc.video().dac();
    // Each palette entry takes three bytes, so entry 100 begins at 300, and 100 >> 2 = 25.
    EXPECT_EQ(dac[3 * 100], 25);  // the White ramp: entry i is (i, i, i) >> 2
    EXPECT_EQ(dac[3 * 100 + 1], 25);
    EXPECT_EQ(dac[3 * 100 + 2], 25);

    pc.key("S{Enter}");
    const std::string text = pc.read_file("FREQTIDE.INI").value_or("");
    EXPECT_NE(text.find("Window function: 9\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Palette: 9\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Pixel height: 1\r\n"), std::string::npos) << text;

    // Stepping starts from the fallback, not from 9: Hamming is 0, so w gives 1 and W wraps round
    // to 6; p gives 5 and P gives 3, one either side of White at 4. The field that the key does
    // not concern keeps its 9.
    const struct {
        char key;
        int16_t window, palette;
    } steps[] = {{'w', 1, 9}, {'W', 6, 9}, {'p', 9, 5}, {'P', 9, 3}};
    for (const auto& c : steps) {
        SCOPED_TRACE(c.key);
        // Both are set again on each pass, since the pass before has changed one of them.
        settings.window_function = 9;
        settings.palette = 9;
        pc.key(std::string(1, c.key));
        EXPECT_EQ(settings.window_function, c.window);
        EXPECT_EQ(settings.palette, c.palette);
    }
}

TEST_F(SaveCommand, TypedNameBecomesTheStateFile) {
    // The field starts with the current name; erase four characters.
    pc_.key("S{Backspace}{Backspace}{Backspace}{Backspace}.CFG{Enter}");
    // Four erasures take "FREQTIDE.INI" down to "FREQTIDE", and the typed ".CFG" is added to that.
    EXPECT_STREQ(state_file_name, "FREQTIDE.CFG");
    EXPECT_TRUE(pc_.read_file("FREQTIDE.CFG"));
    EXPECT_FALSE(pc_.read_file("FREQTIDE.INI"));
}

// The letters A and B go into the name field and are dropped with it. The statistics are reset
// even though nothing is saved.
TEST_F(SaveCommand, EscapeWritesNothing) {
    frame_count = 50;
    pc_.key("SAB{Esc}");
    EXPECT_STREQ(state_file_name, "FREQTIDE.INI");
    EXPECT_FALSE(pc_.read_file("FREQTIDE.INI"));
    EXPECT_EQ(frame_count, 0);
    // The prompt line is cleared.
    for (int y = 65; y <= 80; ++y)
        for (int x = 260; x < 800; ++x) ASSERT_EQ(pc_.pixel(x, y), 0) << x << "," << y;
}

TEST_F(SaveCommand, MissingDirectoryShowsUnableToOpen) {
    // Putting the name straight into the variable makes it the field's starting text, so Enter
    // alone accepts it.
    std::strcpy(state_file_name, "NODIR\\X.INI");
    // No key comes before 5 s: the message stays for 3 s.
    pc_.key("S{Enter}{wait 5000}k");
    EXPECT_STREQ(state_file_name, "NODIR\\X.INI") << "the new name is kept for the next S";
    // Only a lower bound: the clock also holds the time that passed before S was pressed.
    const uint32_t shown_until = uint32_t(pc_.machine().now() / pc::kMillisecond);
    EXPECT_GE(shown_until, 3000u);
    int next = 0;
    // The key arrives after the message has timed out, so it must still be there for the program's
    // next read.
    pc_.call([&] { next = dosrt::getch(); });
    EXPECT_EQ(next, 'k') << "a key that did not end the wait stays";
    EXPECT_FALSE(std::filesystem::exists(pc_.directory() / "NODIR"));

    // A key ends the wait early and is dropped.
    pc_.key("S{Enter}{wait 500}kz");
    int after = 0;
    pc_.call([&] { after = dosrt::getch(); });
    EXPECT_EQ(after, 'z');
}

// The prompt line (260, 65) to (799, 80) as it is at `ms` of the program's
// clock, while the S command runs `keys`.
std::vector<uint8_t> prompt_line_at(ProgramPc& pc, uint32_t ms, const std::string& keys) {
    std::vector<uint8_t> seen;
    // The capture is queued before the keys are run, because `pc.key` returns only after the
    // command is over and the message gone. It fills a local vector, so `keys` must keep the clock
    // running beyond `ms`.
    pc.machine().scheduler().at(pc.machine().now() + ms * pc::kMillisecond, [&] {
        for (int y = 65; y <= 80; ++y)
            for (int x = 260; x < 800; ++x) seen.push_back(pc.pixel(x, y));
    });
    pc.key(keys);
    return seen;
}

// The prompt line holding only `text` at (260, 65).
std::vector<uint8_t> prompt_line_showing(const char* text) {
    // A second machine draws the expected text with the program's own routine, so no font pixels
    // are written down here. Both helpers scan row by row, 16 rows of 540 pixels, which lets their
    // vectors be compared directly.
    ProgramPc pc;
    // EXPECT, because ASSERT can be used only in functions that return void.
    EXPECT_FALSE(pc.start());
    std::vector<uint8_t> seen;
    pc.call([&] {
        clear_prompt_line();
        draw_text(260, 65, 1, text);
    });
    for (int y = 65; y <= 80; ++y)
        for (int x = 260; x < 800; ++x) seen.push_back(pc.pixel(x, y));
    return seen;
}

// A save that cannot be written (the disk fills up part of the way) says so
// and leaves the old state file as it was, with nothing beside it.
TEST(SaveCommandWriteError, ShowsUnableToWriteAndKeepsTheOldFile) {
    program_fixture::Options options;
    // The first two lines of a default save take 20 + 18 = 38 bytes, so the third no longer fits
    // in 40.
    options.dos.disk_free_bytes = 40;
    ProgramPc pc(options);
    ASSERT_FALSE(pc.start());
    // Written after `start()`, so the running program still has palette 0 and a save that got
    // through would change this text.
    pc.write_file("FREQTIDE.INI", "Palette: 3\r\n");
    // The picture is taken at 1 s, while the message is up; the key at 5 s comes too late to cut
    // it short.
    const auto seen = prompt_line_at(pc, 1000, "S{Enter}{wait 5000}k");
    EXPECT_EQ(seen, prompt_line_showing("Unable to write FREQTIDE.INI"));
    EXPECT_EQ(pc.read_file("FREQTIDE.INI").value_or("(none)"), "Palette: 3\r\n");
    // Counting everything in the directory also catches a partly written file left under another
    // name.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(pc.directory())) entries += e.exists();
    EXPECT_EQ(entries, 1);
}

}  // namespace
