// Host screenshots: the PNG is read back by Pillow, a decoder that is not
// ours, and compared with video memory through the DAC.
#include "platform/host/screenshot.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "dos/pc.h"
#include "platform/host/machine_builder.h"
#include "platform/host/window.h"

namespace {

// Makes a new directory under /tmp and returns its path, or an empty string on failure, which
// SetUp turns into a failed test. mkdtemp writes the final name over the X's, so the template has
// to be a writable array.
std::string temp_dir() {
    char templ[] = "/tmp/freqtide-shot-XXXXXX";
    const char* d = mkdtemp(templ);
    return d ? d : "";
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened reads as an empty vector, the same as an empty file, so callers
// check the size or the contents.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Pillow's reading of `png`: width, height, then each pixel as R G B.
std::vector<uint8_t> decode_with_pillow(const std::string& png, int* width, int* height) {
    // The decoded pixels go beside the PNG, inside the test's own directory, and are removed with
    // it.
    const std::string raw = png + ".rgb";
    // Image.open reads only the header; load() makes Pillow decode all the pixel data, so a
    // damaged body fails here. The mode and size are printed last, after the pixels are written.
    const std::string cmd =
        "/usr/bin/python3 -c \"import sys; from PIL import Image; "
        "im = Image.open(sys.argv[1]); im.load(); "
        "open(sys.argv[2], 'wb').write(im.convert('RGB').tobytes()); "
        "print(im.mode, im.size[0], im.size[1])\" '" +
        png + "' '" + raw + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char mode[8] = {};
    int n = std::fscanf(p, "%7s %d %d", mode, width, height);
    pclose(p);
    // Only a palette image, Pillow's mode P, is accepted. If Python fails nothing is printed, the
    // count is not 3, and the empty result fails the callers' size checks.
    if (n != 3 || std::string(mode) != "P") return {};
    return read_file(raw);
}

// Gives each test a directory of its own and a freshly built machine, so numbering starts from an
// empty directory and no video state carries over.
class HostScreenshot : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_dir();
        ASSERT_FALSE(dir_.empty());
        setup_ = host::build_machine(host::MachineSpec{}, nullptr);
    }
    void TearDown() override {
        setup_.reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Calls interrupt 10h with the given registers. The registers that come back are dropped, so a
    // refused mode shows only in a test's later checks.
    void bios(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
        pc::Regs r;
        r.ax = ax;
        r.bx = bx;
        r.cx = cx;
        r.dx = dx;
        pc::int86(0x10, r);
    }
    std::string dir_;
    std::unique_ptr<host::MachineSetup> setup_;
};

TEST_F(HostScreenshot, ThePngIsVideoMemoryThroughTheDac) {
    // VESA function 4F02h with mode 103h: 800 x 600 with one byte per pixel.
    bios(0x4F02, 0x103);
    // Every colour index with its own 6-bit colour, and every index on the
    // screen: a pattern plus noise.
    std::mt19937 rng(7);
    for (int i = 0; i < 256; ++i) {
        uint8_t r = uint8_t(rng() % 64), g = uint8_t(rng() % 64), b = uint8_t(rng() % 64);
        // Function 1010h sets one DAC register: BX is the index, DH red, CH green and CL blue. Red
        // 63 therefore goes in as DX = 3F00h.
        bios(0x1010, uint16_t(i), uint16_t(g << 8 | b), uint16_t(r << 8));
    }
    uint8_t* vram = setup_->machine->video_memory();
    // Row 0 alone holds all 256 indices. Noise replaces x ^ y at columns 0, 251, 502 and 753, but
    // columns 256 and 507 give 0 and 251 again once cut to eight bits.
    for (int y = 0; y < 600; ++y)
        for (int x = 0; x < 800; ++x)
            vram[y * 800 + x] = uint8_t((x + 3 * y) % 251 == 0 ? rng() : uint32_t(x ^ y));

    host::Screenshots shots(dir_);
    std::string error;
    std::string name = shots.write(host::screen_png(*setup_->machine, *setup_->video), &error);
    ASSERT_EQ(name, dir_ + "/freqtide-0001.png") << error;
    int w = 0, h = 0;
    std::vector<uint8_t> rgb = decode_with_pillow(name, &w, &h);
    ASSERT_EQ(w, 800);
    ASSERT_EQ(h, 600);
    ASSERT_EQ(rgb.size(), size_t(800 * 600 * 3));
    // The expected colours come from the adapter's own DAC, three components to an index: index 10
    // has its green at dac[31].
    const uint8_t* dac = setup_->video->dac();
    // Mismatches are counted over the 1,440,000 components, so a bad picture gives one failure
    // instead of a flood.
    size_t wrong = 0;
    for (size_t p = 0; p < size_t(800 * 600); ++p)
        for (int c = 0; c < 3; ++c)
            if (rgb[3 * p + size_t(c)] != host::dac_to_8bit(dac[3 * vram[p] + size_t(c)])) ++wrong;
    EXPECT_EQ(wrong, 0u);
}

// No mode is set here, so the picture is of the machine as it was built. It still has to be a full
// 800 x 600.
TEST_F(HostScreenshot, TextModeIsBlackAsInTheWindow) {
    host::Screenshots shots(dir_);
    std::string error;
    std::string name = shots.write(host::screen_png(*setup_->machine, *setup_->video), &error);
    int w = 0, h = 0;
    std::vector<uint8_t> rgb = decode_with_pillow(name, &w, &h);
    // This has to stop the test: with an empty vector the count below would be 0 of 0 and pass.
    ASSERT_EQ(rgb.size(), size_t(800 * 600 * 3));
    EXPECT_EQ(std::count(rgb.begin(), rgb.end(), 0), long(rgb.size()));
}

TEST_F(HostScreenshot, NamesCountUpAndNeverOverwrite) {
    // A file of the first name and one of the third are there already.
    write_file(dir_ + "/freqtide-0001.png", {'k', 'e', 'e', 'p'});
    write_file(dir_ + "/freqtide-0003.png", {'m', 'i', 'n', 'e'});
    // Number 1 is taken, so the first shot gets 2; 3 is taken, so the next gets 4.
    host::Screenshots shots(dir_);
    std::string error;
    const std::vector<uint8_t> png = host::screen_png(*setup_->machine, *setup_->video);
    EXPECT_EQ(shots.write(png, &error), dir_ + "/freqtide-0002.png");
    EXPECT_EQ(shots.write(png, &error), dir_ + "/freqtide-0004.png");
    EXPECT_EQ(shots.written(),
              (std::vector<std::string>{dir_ + "/freqtide-0002.png", dir_ + "/freqtide-0004.png"}));
    EXPECT_EQ(read_file(dir_ + "/freqtide-0001.png"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(read_file(dir_ + "/freqtide-0003.png"), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(read_file(dir_ + "/freqtide-0004.png"), png);

    // A directory that cannot be written: no name, and the reason.
    host::Screenshots nowhere(dir_ + "/missing");
    EXPECT_EQ(nowhere.write(png, &error), "");
    EXPECT_NE(error.find("missing"), std::string::npos);
}

// A disk that fills up (the file size limit, SIGXFSZ ignored) in the middle
// of a screenshot: no name is taken, nothing is left beside, and the
// reason is given. New files take the umask.
TEST_F(HostScreenshot, AShotIsWrittenWholeOrNotAtAll) {
    const std::vector<uint8_t> png = host::screen_png(*setup_->machine, *setup_->video);
    // The picture must be larger than the child's limit of 1024 bytes, or its write would succeed
    // and prove nothing.
    ASSERT_GT(png.size(), 1024u);
    auto entries = [this] {
        std::vector<std::string> out;
        if (DIR* d = opendir(dir_.c_str())) {
            // Hidden ones too: a part file left beside is a fault.
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    out.push_back(e->d_name);
            closedir(d);
        }
        // readdir gives names in no fixed order, so they are sorted before being compared.
        std::sort(out.begin(), out.end());
        return out;
    };
    // The limit is lowered in a child because an ordinary process cannot raise its hard limit
    // again.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default the signal would kill the child at the limit; ignored, it lets the write fail
        // with an error that can be reported.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {1024, 1024};
        setrlimit(RLIMIT_FSIZE, &lim);
        host::Screenshots shots(dir_);
        std::string error;
        const bool refused = shots.write(png, &error).empty() &&
                             error.find("freqtide-0001.png") != std::string::npos &&
                             shots.written().empty();
        // The verdict travels as the exit status, since a failure recorded in the child's memory
        // would not reach the parent. _exit also keeps the child out of the rest of the test and
        // out of TearDown.
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a cut shot went unreported";
    EXPECT_EQ(entries(), std::vector<std::string>{});

    // A new file asked for with 0666 gets 0640 under this mask. The old mask is put back before
    // the first ASSERT can leave the test.
    const mode_t saved = umask(027);
    host::Screenshots shots(dir_);
    std::string error;
    const std::string name = shots.write(png, &error);
    umask(saved);
    // The child's failed shot used up no number, so 0001 is still free.
    ASSERT_EQ(name, dir_ + "/freqtide-0001.png") << error;
    EXPECT_EQ(read_file(name), png);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(entries(), std::vector<std::string>{"freqtide-0001.png"});
}

}  // namespace
