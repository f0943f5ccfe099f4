// Saved screens read back by decoders that are not ours (giflib, Pillow), and
// the code stream checked code by code where its shape is known.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "core/program_state.h"
#include "tests/export/gif_fixtures.h"

namespace giftest {
namespace {

struct ScreenCase {
    const char* name;
    Screen (*make)();
};

const ScreenCase kScreens[] = {
    {"zero", zero_screen},
    {"waterfall", waterfall_screen},
    {"random", [] { return random_screen(); }},
};

class GifScreenTest : public ::testing::TestWithParam<ScreenCase> {
  protected:
    void SetUp() override {
        restore_power_on_state();
        screen = GetParam().make();
        encoded = encode(screen, false, palette);
        ASSERT_EQ(encoded.create, 0);
        ASSERT_EQ(encoded.image, 0);
        ASSERT_EQ(encoded.close, 0);
        layout = parse_layout(encoded.bytes);
        ASSERT_EQ(layout.error, "");
        trace = trace_codes(layout.data, layout.code_size);
    }
    void TearDown() override { restore_power_on_state(); }

    const std::vector<uint8_t> palette = test_palette();
    Screen screen;
    Encoded encoded;
    Layout layout;
    CodeTrace trace;
};

TEST_P(GifScreenTest, GiflibReadsBackTheScreen) {
    const Decoded d = decode_with_giflib(encoded.bytes);
    ASSERT_EQ(d.error, 0);
    EXPECT_EQ(d.width, 800);
    EXPECT_EQ(d.height, 600);
    EXPECT_EQ(d.colour_resolution, 8);
    EXPECT_EQ(d.colours, palette);
    EXPECT_EQ(d.image_width, 800);
    EXPECT_EQ(d.image_height, 600);
    EXPECT_TRUE(d.pixels == screen.px);
}

// Reading the pixels in runs gives the same file, byte for byte.
TEST_P(GifScreenTest, RunSourceGivesTheSameFile) {
    const Encoded by_runs = encode(screen, true, palette);
    EXPECT_EQ(by_runs.image, 0);
    EXPECT_TRUE(by_runs.bytes == encoded.bytes);
}

// The stream opens with a 9-bit clear, closes with the end code and then at
// most a partial byte; widths run 9..12 and every clear after the first is 12
// bits wide.
TEST_P(GifScreenTest, CodeStreamShape) {
    ASSERT_TRUE(trace.ended);
    EXPECT_LT(trace.bits_left, 8u);
    EXPECT_EQ(trace.codes.front(), 256);
    EXPECT_EQ(trace.widths.front(), 9);
    EXPECT_EQ(trace.codes.back(), 257);
    for (size_t i = 1; i < trace.codes.size(); ++i) {
        EXPECT_GE(trace.widths[i], 9);
        EXPECT_LE(trace.widths[i], 12);
        if (trace.codes[i] == 256) {
            EXPECT_EQ(trace.widths[i], 12) << "clear at code " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, GifScreenTest, ::testing::ValuesIn(kScreens),
                         [](const ::testing::TestParamInfo<ScreenCase>& p) {
                             return std::string(p.param.name);
                         });

// An all-zero screen: clear, then codes for ever longer runs of zeros (0 for
// one, then 258, 259, ... for two, three, ...), the rest, and end.
TEST(GifZeroScreen, RunsOfZeros) {
    restore_power_on_state();
    const Encoded e = encode(zero_screen(), false, test_palette());
    const Layout l = parse_layout(e.bytes);
    ASSERT_EQ(l.error, "");
    const CodeTrace t = trace_codes(l.data, 8);
    std::vector<uint16_t> expected{256};
    auto code_of = [](uint32_t run) { return uint16_t(run == 1 ? 0 : 256 + run); };
    uint32_t left = 800u * 600u, longest = 1;
    while (left > longest) {
        expected.push_back(code_of(longest));
        left -= longest;
        ++longest;
    }
    expected.push_back(code_of(left));
    expected.push_back(257);
    EXPECT_EQ(t.codes, expected);
}

// A random screen fills the table again and again: all four widths occur,
// and the clear comes exactly when a 4097th code would be needed: after the
// 4096 - 258 codes defined since the last clear, each with one code put, and
// the code put when the next definition finds the table full.
TEST(GifRandomScreen, TableRefills) {
    restore_power_on_state();
    const Encoded e = encode(random_screen(), false, test_palette());
    const CodeTrace t = trace_codes(parse_layout(e.bytes).data, 8);
    size_t by_width[13] = {};
    for (uint8_t w : t.widths) ++by_width[w];
    for (int w = 9; w <= 12; ++w) EXPECT_GT(by_width[w], 0u) << w;
    std::vector<size_t> between;  // codes after each clear up to the next
    for (uint16_t code : t.codes) {
        if (code == 256)
            between.push_back(0);
        else
            ++between.back();
    }
    ASSERT_GT(between.size(), 100u);
    for (size_t i = 0; i + 1 < between.size(); ++i)
        ASSERT_EQ(between[i], 4096u - 258 + 1) << "after clear " << i;
    EXPECT_LE(between.back(), 4096u - 258 + 1 + 1);  // with the end code
}

// The codes are those of the plain greedy LZW: the longest string in the
// table, looked up in a map, a new code for it and the next pixel, and a
// clear when a 4097th code would be needed. The writer's shortcuts (its hash
// of the table, the remembered last child of each code) change nothing.
std::vector<uint16_t> plain_lzw_codes(const Screen& s) {
    std::vector<uint16_t> codes{256};
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> table;
    uint32_t next = 258;
    uint32_t current = s.px[0];
    for (size_t i = 1; i < s.px.size(); ++i) {
        const uint32_t p = s.px[i];
        auto found = table.find({current, p});
        if (found != table.end()) {
            current = found->second;
            continue;
        }
        codes.push_back(uint16_t(current));
        if (next < 4096) {
            table[{current, p}] = next++;
        } else {
            codes.push_back(256);
            table.clear();
            next = 258;
        }
        current = p;
    }
    codes.push_back(uint16_t(current));
    codes.push_back(257);
    return codes;
}

TEST(GifCodes, SameAsThePlainLzw) {
    Screen stripes;
    for (uint16_t y = 0; y < kHeight; ++y)
        for (uint16_t x = 0; x < kWidth; ++x) stripes.at(x, y) = uint8_t((x / (1 + y % 7)) % 3);
    Screen runs;  // runs of every length 1..40 in turn, two colours
    for (size_t i = 0, length = 1, colour = 0; i < runs.px.size(); ++length, colour ^= 1) {
        if (length > 40) length = 1;
        for (size_t k = 0; k < length && i < runs.px.size(); ++k) runs.px[i++] = uint8_t(colour);
    }
    const std::pair<const char*, Screen> cases[] = {
        {"zero", zero_screen()},
        {"waterfall", waterfall_screen()},
        {"random", random_screen()},
        {"random, 2 colours", random_screen(5, kWidth, kHeight, 2)},
        {"random, 5 colours", random_screen(9, kWidth, kHeight, 5)},
        {"random, small", random_screen(3, 17, 13)},
        {"stripes", stripes},
        {"runs", runs},
    };
    for (const auto& [name, screen] : cases) {
        restore_power_on_state();
        for (bool by_runs : {false, true}) {
            const Encoded e = encode(screen, by_runs, test_palette());
            const CodeTrace t = trace_codes(parse_layout(e.bytes).data, 8);
            EXPECT_EQ(t.codes, plain_lzw_codes(screen)) << name << (by_runs ? ", in runs" : "");
        }
    }
    restore_power_on_state();
}

// Pillow, a second decoder: the pixels and the colour table come back.
TEST(GifPillow, ReadsBackTheScreens) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no Debian python3";
    const auto dir =
        std::filesystem::temp_directory_path() / ("gif_pillow_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const ScreenCase& c : kScreens) {
        restore_power_on_state();
        const Screen s = c.make();
        const Encoded e = encode(s, true, test_palette());
        const auto gif = dir / (std::string(c.name) + ".gif");
        const auto raw = dir / (std::string(c.name) + ".raw");
        std::ofstream(gif, std::ios::binary)
            .write(reinterpret_cast<const char*>(e.bytes.data()), std::streamsize(e.bytes.size()));
        const std::string cmd =
            "/usr/bin/python3 -c \"import sys; from PIL import Image; im = "
            "Image.open(sys.argv[1]); "
            "im.load(); assert im.mode == 'P' and im.size == (800, 600), (im.mode, im.size); "
            "open(sys.argv[2], 'wb').write(bytes(im.getpalette()[:768]) + im.tobytes())\" " +
            gif.string() + " " + raw.string();
        ASSERT_EQ(std::system(cmd.c_str()), 0) << c.name;
        std::ifstream in(raw, std::ios::binary);
        const std::vector<uint8_t> back{std::istreambuf_iterator<char>(in), {}};
        ASSERT_EQ(back.size(), 768u + s.px.size()) << c.name;
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + 768, test_palette().begin())) << c.name;
        EXPECT_TRUE(std::equal(back.begin() + 768, back.end(), s.px.begin())) << c.name;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace giftest
