// The writer on a DOS file of the emulated PC: the file holds what the
// memory sink gets, names DOS cannot create are refused, and a file that
// could not be written completely (full disk, no memory) does not stay.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "core/program_state.h"
#include "dos/dosrt.h"
#include "platform/dos.h"
#include "platform/keyboard.h"
#include "platform/machine.h"
#include "platform/pic8259.h"
#include "support/dos_board.h"
#include "tests/export/gif_fixtures.h"

namespace giftest {
namespace {

namespace fs = std::filesystem;

class GifFileTest : public ::testing::Test {
  protected:
    void SetUp() override { restore_power_on_state(); }
    void TearDown() override {
        restore_power_on_state();
        pc_.power_off();
    }
    // Again with config_, as tests change it.
    void power_on() { pc_.power_on(config_); }
    // The 'G' command's calls; the results of the four steps.
    std::vector<int16_t> save(const char* name, const Screen& s) {
        std::vector<int16_t> results{gif_create(name, s.width, s.height, 256, 8)};
        if (results[0] != 0) return results;
        const auto palette = test_palette();
        for (int i = 0; i < 256; ++i)
            gif_set_colour(int16_t(i), palette[i * 3], palette[i * 3 + 1], palette[i * 3 + 2]);
        source_screen = &s;
        results.push_back(gif_write_image(0, 0, -1, -1, screen_pixel));
        results.push_back(gif_close());
        return results;
    }
    std::vector<uint8_t> host_file(const char* name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    dos_board::DosPc pc_;
    const fs::path dir_ = pc_.directory();
    pc::DosConfig config_;
};

TEST_F(GifFileTest, FileHoldsTheEncodedScreen) {
    power_on();
    const Screen s = waterfall_screen();
    // An older, longer file of that name is replaced.
    std::ofstream(dir_ / "SHOT.GIF", std::ios::binary) << std::string(2'000'000, 'x');
    EXPECT_EQ(save("SHOT.GIF", s), (std::vector<int16_t>{0, 0, 0}));
    restore_power_on_state();
    const Encoded reference = encode(s, true, test_palette());
    EXPECT_TRUE(host_file("SHOT.GIF") == reference.bytes);
    EXPECT_EQ(decode_with_giflib(host_file("SHOT.GIF")).pixels, s.px);
}

TEST_F(GifFileTest, NamesThatCannotBeCreated) {
    power_on();
    const Screen s = random_screen(1, 8, 8);
    for (const char* name :
         {"NODIR\\X.GIF", "A:X.GIF", "",
          "A234567890123456789012345678901234567890123456789012345678901234567890"
          "1234567890123456789012345678901234567890123456789012345678901234567890"}) {
        EXPECT_EQ(save(name, s), (std::vector<int16_t>{1})) << name;
        EXPECT_FALSE(gif_writer.active);
    }
    EXPECT_TRUE(fs::is_empty(dir_));
}

// The disk fills up at some point of the file: a step reports 2 and the
// broken file is removed.
TEST_F(GifFileTest, FullDiskLeavesNoFile) {
    power_on();
    const Screen s = random_screen(2, 200, 100);
    ASSERT_EQ(save("FULL.GIF", s), (std::vector<int16_t>{0, 0, 0}));
    const int64_t size = int64_t(host_file("FULL.GIF").size());
    for (int64_t room : {int64_t(0), int64_t(10), int64_t(500), size / 2, size - 2, size - 1}) {
        config_.disk_free_bytes = room;
        pc_.power_off();
        fs::remove(dir_ / "FULL.GIF");
        power_on();
        const std::vector<int16_t> results = save("FULL.GIF", s);
        EXPECT_EQ(results.back(), 2) << room;
        EXPECT_FALSE(fs::exists(dir_ / "FULL.GIF")) << room;
    }
}

// A device node reached through a link is no DOS file: it cannot be
// created over (1), and the link and the device both stay.
TEST_F(GifFileTest, DeviceBehindALinkIsRefused) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    fs::create_symlink("/dev/full", dir_ / "DEVFULL.GIF");
    power_on();
    const std::vector<int16_t> results = save("DEVFULL.GIF", random_screen(4, 100, 100));
    EXPECT_EQ(results.back(), 1);
    EXPECT_TRUE(fs::is_symlink(dir_ / "DEVFULL.GIF"));
    EXPECT_TRUE(fs::exists("/dev/full"));
}

// No far memory for the colour table (create) or the string table (image):
// 3, and the file that was begun is gone.
TEST_F(GifFileTest, NoMemoryLeavesNoFile) {
    const struct {
        uint16_t paragraphs;
        std::vector<int16_t> results;
    } cases[] = {{4, {3}}, {0x100, {0, 3, 2}}};
    for (const auto& c : cases) {
        config_.far_heap_end = uint16_t(config_.far_heap_segment + c.paragraphs);
        pc_.power_off();
        power_on();
        EXPECT_EQ(save("MEM.GIF", random_screen(5, 64, 64)), c.results) << c.paragraphs;
        EXPECT_FALSE(fs::exists(dir_ / "MEM.GIF")) << c.paragraphs;
    }
}

}  // namespace
}  // namespace giftest
