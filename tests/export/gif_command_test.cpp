// The 'G' command in the running program (freqtide-sb): the prompt, the file
// it writes from the screen and the palette, its messages and their time.
#include "export/gif_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include "core/program_state.h"
#include "core/settings.h"
#include "display/palette.h"
#include "dos/dosrt.h"
#include "platform/video_bios.h"
#include "support/program_fixture.h"
#include "tests/export/gif_fixtures.h"

namespace giftest {
namespace {

namespace fs = std::filesystem;
using Pixels = std::set<std::pair<int, int>>;

class GifCommandTest : public ::testing::Test {
  protected:
    void SetUp() override { restore_power_on_state(); }
    void TearDown() override { restore_power_on_state(); }

    void start(pc::DosConfig dos = {}) {
        program_fixture::Options options;
        options.dos = std::move(dos);
        pc_ = std::make_unique<program_fixture::ProgramPc>(options);
        ASSERT_EQ(pc_->start(), std::nullopt);
        // A picture in every colour around the empty prompt line, and the
        // Hot palette on the DAC.
        Screen s = random_screen(9);
        clear_prompt_line(s.px);
        std::copy(s.px.begin(), s.px.end(), pc_->machine().video_memory());
        pc_->call([] {
            settings.palette = 3;
            load_palette(3);
        });
    }

    static void clear_prompt_line(std::vector<uint8_t>& s) {
        for (int y = 65; y <= 80; ++y)
            for (int x = 260; x <= 799; ++x) s[size_t(y) * 800 + x] = 0;
    }

    std::vector<uint8_t> screen() const {
        const uint8_t* v = pc_->machine().video_memory();
        return {v, v + 800 * 600};
    }

    // Lit pixels of the prompt line, (260, 65)-(799, 80).
    Pixels prompt_line(const std::vector<uint8_t>& s) const {
        Pixels lit;
        for (int y = 65; y <= 80; ++y)
            for (int x = 260; x <= 799; ++x)
                if (s[size_t(y) * 800 + x]) lit.insert({x, y});
        return lit;
    }

    // The pixels that the BIOS font sets for `text` at (x, y) in colour 1.
    Pixels text_pixels(int x, int y, const std::string& text) const {
        const uint8_t* font = pc_->machine().ptr(pc_->video().font_address());
        Pixels lit;
        for (size_t k = 0; k < text.size(); ++k)
            for (int row = 0; row < 16; ++row)
                for (int bit = 0; bit < 8; ++bit)
                    if (font[16 * uint8_t(text[k]) + row] & (0x80 >> bit))
                        lit.insert({x + 8 * int(k) + bit, y + row});
        return lit;
    }

    struct Run {
        uint32_t ms = 0;              // the command's time on the program's clock
        std::vector<uint8_t> asking;  // the screen 250 ms after the command began
        std::vector<uint8_t> shown;   // and 1000 ms after
        std::vector<uint8_t> after;   // and once it has returned
        int next_key = -1;            // the next key the program reads
    };

    // Runs the command with a key script; a trailing "{wait 10000}x" keeps
    // the keyboard quiet through the message.
    Run run(const std::string& keys) {
        Run r;
        pc_->set_keys(keys);
        pc::Machine& m = pc_->machine();
        const auto asking =
            m.scheduler().at(m.now() + 250 * pc::kMillisecond, [&] { r.asking = screen(); });
        const auto snapshot =
            m.scheduler().at(m.now() + 1000 * pc::kMillisecond, [&] { r.shown = screen(); });
        pc_->call([&] {
            const uint32_t t0 = dosrt::clock_ms();
            save_screen_as_gif();
            r.ms = dosrt::clock_ms() - t0;
            r.after = screen();
            r.next_key = dosrt::getch();
        });
        m.scheduler().cancel(asking);
        m.scheduler().cancel(snapshot);
        return r;
    }

    std::unique_ptr<program_fixture::ProgramPc> pc_;
};

TEST_F(GifCommandTest, SavesTheScreenInThePaletteColours) {
    start();
    const std::vector<uint8_t> expected = screen();
    const Run r = run("{wait 500}pic{Enter}{wait 10000}x");
    Pixels prompt = text_pixels(284, 65, "Filename? ");
    prompt.merge(text_pixels(364, 65, "_"));
    EXPECT_EQ(prompt_line(r.asking), prompt);

    // The name as typed, upper-cased, without an extension.
    const auto file = pc_->read_file("PIC");
    ASSERT_TRUE(file);
    const Decoded d = decode_with_giflib(std::vector<uint8_t>(file->begin(), file->end()));
    ASSERT_EQ(d.error, 0);
    // The screen as it was, the prompt line cleared before the save.
    EXPECT_TRUE(d.pixels == expected);
    // The Hot palette at 8 bits: fixed colours and ramp, and the DAC shows
    // each value shifted right by 2.
    ASSERT_EQ(d.colours.size(), 768u);
    const struct {
        int index;
        uint8_t r, g, b;
    } hot[] = {{0, 0, 0, 0},       {1, 255, 255, 255}, {2, 64, 64, 64},
               {3, 8, 0, 0},       {95, 253, 0, 0},    {96, 255, 2, 0},
               {191, 255, 255, 0}, {192, 255, 255, 2}, {255, 255, 255, 254}};
    for (const auto& h : hot)
        EXPECT_EQ(std::vector<uint8_t>(d.colours.begin() + h.index * 3,
                                       d.colours.begin() + h.index * 3 + 3),
                  (std::vector<uint8_t>{h.r, h.g, h.b}))
            << h.index;
    for (int i = 0; i < 768; ++i) ASSERT_EQ(d.colours[i] >> 2, pc_->video().dac()[i]) << i;

    EXPECT_EQ(prompt_line(r.shown), text_pixels(260, 65, "GIF image saved in PIC"));
    EXPECT_GE(r.ms, 3500u);  // the message's 3000 ms after the name
    EXPECT_LT(r.ms, 3600u);
    EXPECT_TRUE(prompt_line(r.after).empty());
    EXPECT_EQ(r.next_key, 'x');
}

// A key ends the message early and is dropped, an extended key whole.
TEST_F(GifCommandTest, KeyEndsTheMessage) {
    start();
    for (const char* key : {"q", "{F1}"}) {
        const Run r = run(std::string("a{Enter}{wait 500}") + key + "x");
        EXPECT_GE(r.ms, 500u) << key;
        EXPECT_LT(r.ms, 600u) << key;
        EXPECT_EQ(r.next_key, 'x') << key;
        EXPECT_TRUE(prompt_line(r.after).empty()) << key;
    }
    EXPECT_TRUE(pc_->read_file("A"));
}

// Escape at the prompt: no file, no message, no wait, the screen as it was.
TEST_F(GifCommandTest, EscapeWritesNothing) {
    start();
    const std::vector<uint8_t> before = screen();
    const auto files = std::distance(fs::directory_iterator(pc_->directory()), {});
    const Run r = run("abc{Esc}{wait 10000}x");
    EXPECT_LT(r.ms, 100u);
    EXPECT_EQ(std::distance(fs::directory_iterator(pc_->directory()), {}), files);
    EXPECT_EQ(r.next_key, 'x');
    EXPECT_TRUE(r.after == before);
}

// A file that cannot be created or written: the error for 3000 ms, and no
// broken file under the name.
TEST_F(GifCommandTest, ErrorMessage) {
    const struct {
        int64_t disk_free;
        const char* keys;
        const char* file;
    } cases[] = {
        {-1, "NODIR\\PIC{Enter}{wait 10000}x", "NODIR/PIC"},
        {5000, "FULL.GIF{Enter}{wait 10000}x", "FULL.GIF"},
    };
    for (const auto& c : cases) {
        pc::DosConfig dos;
        dos.disk_free_bytes = c.disk_free;
        start(dos);
        const Run r = run(c.keys);
        EXPECT_EQ(prompt_line(r.shown), text_pixels(300, 65, "Error writing file")) << c.keys;
        EXPECT_GE(r.ms, 3000u) << c.keys;
        EXPECT_LT(r.ms, 3100u) << c.keys;
        EXPECT_TRUE(prompt_line(r.after).empty()) << c.keys;
        EXPECT_FALSE(fs::exists(pc_->directory() / c.file)) << c.keys;
    }
}

}  // namespace
}  // namespace giftest
