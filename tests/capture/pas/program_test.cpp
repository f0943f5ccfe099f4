// freqtide-pas as a whole, on the machine the program binary builds, with
// the fast clock and key scripts: the two stereo strips, the L+R / L-R
// switch, and the mixer keys' effect on the panel and on the picture.
#include "core/program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/capture_ring.h"
#include "platform/font8x16.h"
#include "platform/host/machine_builder.h"
#include "support/line_two_check.h"
#include "support/program_fixture.h"

namespace {

constexpr int kWidth = 800;

using Screen = std::vector<uint8_t>;

// The text drawn in colour 1 in the 8 x 16 cells from (x, y) on, read
// back against the BIOS font; '?' for a cell that is no glyph.
std::string text_at(const Screen& s, int x, int y, int cells) {
    std::string out;
    for (int c = 0; c < cells; ++c) {
        uint8_t rows[16];
        for (int r = 0; r < 16; ++r) {
            rows[r] = 0;
            for (int b = 0; b < 8; ++b)
                if (s[size_t(y + r) * kWidth + size_t(x + 8 * c + b)] == 1)
                    rows[r] = uint8_t(rows[r] | (0x80 >> b));
        }
        char found = '?';
        for (int g = 32; g < 127 && found == '?'; ++g)
            if (std::equal(rows, rows + 16, pc::kFont8x16 + 16 * g)) found = char(g);
        out += found;
    }
    return out;
}

// Sum of the colour indices of `row` over the columns [from, to).
double row_sum(const Screen& s, int row, int from, int to) {
    double sum = 0;
    for (int x = from; x < to; ++x) sum += s[size_t(row) * kWidth + size_t(x)];
    return sum;
}

// The brightest row of a strip of `height` rows above `base` over the
// columns [from, to).
int brightest_row(const Screen& s, int base, int height, int from, int to) {
    int best = base;
    for (int row = base; row > base - height; --row)
        if (row_sum(s, row, from, to) > row_sum(s, best, from, to)) best = row;
    return best;
}

struct Snapshot {
    Screen screen;
    int16_t draw_column = 0;
};

// One run of freqtide-pas: the input as FREQTIDE_INPUT gives it, a state
// file, a key script, and snapshots of the screen at given virtual times.
class PasRun {
  public:
    PasRun(const std::string& input, const std::string& state_file, const std::string& keys,
           const std::vector<double>& snapshot_seconds) {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("freqtide-pas-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
        if (!state_file.empty()) std::ofstream(dir_ / "FREQTIDE.INI") << state_file;

        host::MachineSpec spec;
        spec.card = host::Card::ProAudioSpectrum;
        spec.dos.current_directory = dir_.string();
        std::string error;
        auto script = pc::parse_key_script(keys, &error);
        EXPECT_TRUE(script) << error;
        if (script) spec.keys = *script;
        setup_ = host::build_machine(spec, host::make_input(input));
        snapshots.resize(snapshot_seconds.size());
        for (size_t i = 0; i < snapshot_seconds.size(); ++i) {
            setup_->machine->scheduler().at(pc::Ticks(snapshot_seconds[i] * pc::kSecond),
                                            [this, i] {
                                                snapshots[i] = {screen(), draw_column};
                                            });
        }
        status = host::run_program(*setup_, &freqtide_entry, {"freqtide-pas"});
        final_screen = screen();
    }
    ~PasRun() {
        setup_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    Screen screen() const {
        const uint8_t* v = setup_->machine->video_memory();
        return Screen(v, v + 800 * 600);
    }
    const std::string& output() const { return setup_->output; }

    int status = -1;
    std::vector<Snapshot> snapshots;
    Screen final_screen;

  private:
    std::filesystem::path dir_;
    std::unique_ptr<host::MachineSetup> setup_;
};

// The row of a tone in a strip: bin f * length / rate above the base, at
// the rate the card really samples (1193180 / divisor per second, shared
// between the channels in stereo).
int tone_row(int base, double hz, int length, int divisor, int channels) {
    const double rate = 1193180.0 / divisor / channels;
    return base - int(std::lround(hz * length / rate));
}

TEST(PasProgram, StereoStripsEachShowTheirOwnSideThenSumAndDifference) {
    PasRun run("tone:1000|tone:3000", "Stereo: 1\r\n", "{wait 3000}D{wait 3000}q", {2.8});
    ASSERT_EQ(run.status, 0) << run.output();
    ASSERT_EQ(run.snapshots.size(), 1u);
    const Snapshot& before = run.snapshots[0];
    const Screen& after = run.final_screen;

    // 512 points, one row per bin: the lower strip above row 599, the
    // upper above row 338, five rows between them.
    const int lower = 599, upper = 338, height = 256;
    const int left_lower = tone_row(lower, 1000, 512, 13, 2);
    const int right_lower = tone_row(lower, 3000, 512, 13, 2);
    const int left_upper = tone_row(upper, 1000, 512, 13, 2);
    const int right_upper = tone_row(upper, 3000, 512, 13, 2);

    // Left and right: each strip has its own side's tone only.
    const int from = 40, to = before.draw_column - 5;
    ASSERT_GT(to - from, 100);
    EXPECT_NEAR(brightest_row(after, lower, height, from, to), left_lower, 1);
    EXPECT_NEAR(brightest_row(after, upper, height, from, to), right_upper, 1);
    EXPECT_GT(row_sum(after, left_lower, from, to), 2 * row_sum(after, right_lower, from, to));
    EXPECT_GT(row_sum(after, right_upper, from, to), 2 * row_sum(after, left_upper, from, to));
    EXPECT_EQ(text_at(before.screen, 0, 584, 1), "L");
    EXPECT_EQ(text_at(before.screen, 0, upper - 15, 1), "R");

    // L+R and L-R: both tones in both strips, and the labels say so.
    const int d_from = before.draw_column + 40, d_to = d_from + 150;
    for (int base : {lower, upper}) {
        SCOPED_TRACE(base == lower ? "L+R strip" : "L-R strip");
        const double low = row_sum(after, tone_row(base, 1000, 512, 13, 2), d_from, d_to);
        const double high = row_sum(after, tone_row(base, 3000, 512, 13, 2), d_from, d_to);
        const double peak =
            row_sum(after, brightest_row(after, base, height, d_from, d_to), d_from, d_to);
        EXPECT_GT(low, peak / 2);
        EXPECT_GT(high, peak / 2);
    }
    EXPECT_EQ(text_at(after, 0, 584, 3), "L+R");
    EXPECT_EQ(text_at(after, 0, upper - 15, 3), "L-R");
}

TEST(PasProgram, MixerKeysChangeThePanelAndThePicture) {
    // External and CD down to 0 (the gain on the recording falls from
    // 150/150 to 50/150), then the microphone up to 100 (100/150).
    const std::string keys = "{wait 2000}" + std::string(10, '[') + std::string(20, '{') +
                             "{wait 2000}" + std::string(10, '>') + "{wait 2000}q";
    PasRun run("tone:1000:0.003", "", keys, {1.9, 3.9});
    ASSERT_EQ(run.status, 0) << run.output();
    EXPECT_EQ(text_at(run.snapshots[0].screen, 580, 5, 24), "Mic: 50  Ext: 50  CD: 50");
    EXPECT_EQ(text_at(run.snapshots[1].screen, 580, 5, 24), "Mic: 50  Ext:  0  CD:  0");
    EXPECT_EQ(text_at(run.final_screen, 580, 5, 24), "Mic:100  Ext:  0  CD:  0");

    // The tone's row over each stretch of columns, a few columns clear of
    // the key presses.
    const Screen& s = run.final_screen;
    const int row = tone_row(599, 1000, 1024, 27, 1);
    const int c1 = run.snapshots[0].draw_column, c2 = run.snapshots[1].draw_column;
    ASSERT_GT(c1, 60);
    const double unity = row_sum(s, row, 35, c1 - 3) / (c1 - 38);
    const double third = row_sum(s, row, c1 + 8, c2 - 3) / (c2 - c1 - 11);
    const double two_thirds = row_sum(s, row, c2 + 8, c2 + 60) / 52;
    // A quiet tone keeps the linear scale clear of its top: the row follows
    // the gain.
    ASSERT_GT(unity, 100);
    ASSERT_LT(unity, 250);
    EXPECT_NEAR(third / unity, 1.0 / 3.0, 0.05);
    EXPECT_NEAR(two_thirds / unity, 2.0 / 3.0, 0.05);
}

// A card on line 2 drives line 9 of the slave on an AT; the BIOS passes it
// on as INT 0Ah, where the program hooks it, and the program still ends it
// at the master only (and never masks line 2, the cascade).
TEST(PasProgram, LineTwoComesThroughLineNineAndInt0Ah) {
    program_fixture::Options o;
    o.pas.irq = 2;
    o.keys = "{wait 1000}q";
    program_fixture::ProgramPc p(o);
    p.machine().trace().set_capacity(size_t(1) << 20);
    p.machine().trace().start();
    EXPECT_EQ(p.run(), 0);
    EXPECT_GT(ring.completed_blocks, 20);
    EXPECT_EQ(line_two_check::line_two_fault(p.machine().trace(), 20), "");
    EXPECT_EQ(p.machine().pic()->isr(0), 0);
    EXPECT_EQ(p.machine().pic()->isr(1), 0);
    EXPECT_EQ(p.machine().pic()->imr(0) & 0x04, 0);
    EXPECT_EQ(p.machine().pic()->imr(1) & 0x02, 0);
}

}  // namespace
