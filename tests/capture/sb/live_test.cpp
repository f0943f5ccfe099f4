// The whole of freqtide-sb on the emulated card, as FREQTIDE_INPUT=tone:HZ
// FREQTIDE_CLOCK=fast FREQTIDE_VIDEO=none runs it: a steady tone is one
// bright row of the waterfall, at the bin of the card's own sample clock
// (44100 Hz asked is 45454 Hz sampled), not at the bin of the rate asked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "core/capture_ring.h"
#include "core/lifecycle.h"
#include "core/settings.h"
#include "dos/dosrt.h"
#include "platform/host/machine_builder.h"

namespace {

std::vector<uint8_t> screen;  // video memory just before the normal end
int16_t columns_drawn_to = 0;
double card_rate = 0;                    // the card's sample clock while it ran
const pc::SoundBlaster* card = nullptr;  // the card of the machine that runs

// The program as freqtide_main runs it, with a look at the screen before
// the end restores text mode.
int program_with_snapshot(int argc, char** argv, char** envp) {
    reset_program_state();
    start_program(argc, argv, envp);
    last_mark_time = dosrt::clock_ms();
    analysis_loop();
    pc::Machine& m = pc::Machine::current();
    screen.assign(m.video_memory(), m.video_memory() + 800 * 600);
    columns_drawn_to = draw_column;
    card_rate = card->sample_rate();
    end_program();
    return 0;
}

struct Case {
    const char* input;
    double true_bin;   // tone x 1024 / 45454.5
    double asked_bin;  // tone x 1024 / 44100
};

TEST(SbLive, AToneIsOneBrightRowAtTheCardsOwnRate) {
    const Case cases[] = {
        {"tone:1000:0.1", 22.53, 23.22},
        {"tone:10000:0.1", 225.28, 232.20},
    };
    const auto dir =
        std::filesystem::temp_directory_path() / ("freqtide-sb-live-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        host::MachineSpec spec;
        spec.dos.current_directory = dir.string();
        spec.keys = *pc::parse_key_script("{wait 1500}q", nullptr);
        auto setup = host::build_machine(spec, host::make_input(c.input));
        card = setup->sb;
        ASSERT_EQ(host::run_program(*setup, &dosrt::entry<program_with_snapshot>, {"freqtide-sb"}),
                  0);
        ASSERT_EQ(settings.fft_length, 1024);
        ASSERT_EQ(settings.sample_rate, 44100);
        ASSERT_EQ(settings.pixel_height, 1);
        EXPECT_NEAR(card_rate, 45454.5, 0.1);

        // Every column painted, the first ones after start-up included:
        // bin k is row 599 - k.
        ASSERT_GT(columns_drawn_to, 25 + 60);
        for (int x = 25; x < columns_drawn_to; ++x) {
            SCOPED_TRACE(x);
            auto at = [&](int bin) { return screen[size_t(599 - bin) * 800 + size_t(x)]; };
            int peak = 0;
            for (int bin = 0; bin < 512; ++bin) peak = std::max<int>(peak, at(bin));
            // The rows at the peak colour form one band of a few rows.
            int first = -1, last = -1;
            for (int bin = 0; bin < 512; ++bin) {
                if (at(bin) != peak) continue;
                if (first < 0) first = bin;
                last = bin;
            }
            EXPECT_GT(peak, 200);
            EXPECT_LE(last - first, 3);
            for (int bin = first; bin <= last; ++bin) EXPECT_EQ(at(bin), peak) << bin;
            const double centre = (first + last) / 2.0;
            EXPECT_NEAR(centre, c.true_bin, 1.0);
            if (std::abs(c.asked_bin - c.true_bin) > 3) {
                EXPECT_GT(std::abs(centre - c.asked_bin), 5.0);
            }
            // Far from the band the column is dark.
            for (int bin = 1; bin < 512; ++bin) {
                if (bin < first - 8 || bin > last + 8) {
                    EXPECT_LT(at(bin) * 2, peak) << bin;
                }
            }
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
