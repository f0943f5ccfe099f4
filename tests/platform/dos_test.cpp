// DOS at the INT 21h level: names, files, console, memory blocks, breaks,
// the idle call and the BIOS wait.
#include "platform/dos.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/keyboard.h"
#include "platform/machine.h"
#include "platform/pic8259.h"
#include "support/dos_board.h"

namespace {

namespace fs = std::filesystem;
using pc::Regs;

// A file that cannot be opened gives an empty string, not an error, so a comparison with known
// text also fails when the file is missing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Missing parent directories are made first and an existing file is cut to the new text. The
// temporary stream closes at the end of the statement, so the bytes are in the file before the
// next DOS call looks for it.
void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class DosTest : public ::testing::Test {
  protected:
    void SetUp() override { power_on(); }
    void TearDown() override { pc_.power_off(); }
    // Again with config_, as tests change it.
    void power_on() {
        pc_.power_on(config_);
        machine_ = &pc_.machine();
        pic_ = &pc_.pic();
        kbd_ = &pc_.keyboard();
        dos_ = &pc_.dos();
    }

    // INT 21h with a name (or other bytes) placed at DS:DX in the data segment.
    Regs call(uint16_t ax, Regs r = {}) {
        r.ax = ax;
        machine_->software_interrupt(0x21, r);
        return r;
    }
    // The bytes go to 2000:0400, which is linear 0x2000 * 16 + 0x400 = 0x20400, so DS and DX in
    // the passed registers are overwritten. The zero put behind them ends a file name; for a
    // write, CX alone sets the length and the zero is not part of the data.
    Regs call_with_bytes(uint16_t ax, const std::string& bytes, Regs r = {}) {
        r.ds = 0x2000;
        r.dx = 0x0400;
        std::memcpy(machine_->linear_ptr(0x20400), bytes.data(), bytes.size());
        machine_->write8(0x20400 + uint32_t(bytes.size()), 0);
        return call(ax, r);
    }
    // CX matters to the create call, where it holds the file attributes; zero asks for a plain
    // file.
    Regs call_name(uint16_t ax, const std::string& name, uint16_t cx = 0) {
        Regs r;
        r.cx = cx;
        return call_with_bytes(ax, name, r);
    }
    std::string host(const std::string& rel) const { return (dir_ / rel).string(); }

    dos_board::DosPc pc_{{}, dos_board::DosPc::Runs::DosCalls};
    const fs::path dir_ = pc_.directory();
    pc::DosConfig config_;
    pc::Machine* machine_ = nullptr;
    pc::Pic8259* pic_ = nullptr;
    pc::Keyboard* kbd_ = nullptr;
    pc::Dos* dos_ = nullptr;
    const std::string& out_ = pc_.output();
};

// --- names -----------------------------------------------------------------

TEST_F(DosTest, NamesMapToHostPaths) {
    spit(dir_ / "readme.txt", "r");
    spit(dir_ / "sub" / "data.txt", "d");
    spit(dir_ / "EXACT.txt", "1");
    spit(dir_ / "exact.txt", "2");
    const std::string base = dir_.string();

    struct Case {
        const char* dos_name;
        bool create;
        std::string expect;  // "" = refused
    };
    // An open of a missing name in an existing directory still maps to a path, spelled as typed,
    // and leaves the failure to the open itself. Only a missing directory, a climb above the root,
    // a drive prefix or a device gives the empty string. For Exact.TXT neither spelling is exact,
    // and E (0x45) sorts before e (0x65), so EXACT.txt wins.
    const Case cases[] = {
        {"README.TXT", false, base + "/readme.txt"},
        {"SUB\\DATA.TXT", false, base + "/sub/data.txt"},
        {"sub/Data.Txt", false, base + "/sub/data.txt"},
        {"\\README.TXT", false, base + "/readme.txt"},
        {"SUB\\..\\.\\README.TXT", false, base + "/readme.txt"},
        {"EXACT.txt", false, base + "/EXACT.txt"},
        {"exact.txt", false, base + "/exact.txt"},
        {"Exact.TXT", false, base + "/EXACT.txt"},  // several match: the first in byte order
        {"MISSING.TXT", false, base + "/MISSING.TXT"},
        {"NOPE\\X.TXT", false, ""},
        {"..\\README.TXT", false, ""},  // cannot climb out of the mapping
        {"C:README.TXT", false, ""},
        {"C:\\README.TXT", false, ""},
        {"SUB\\NEW.TXT", true, base + "/sub/NEW.TXT"},
        {"Sub\\New.Txt", true, base + "/sub/New.Txt"},
        {"README.TXT", true, base + "/readme.txt"},  // one file per name: the one there
        {"NUL", false, ""},                          // devices are no host files
        {"SUB\\Con.TXT", true, ""},
        {"C:NEW.TXT", true, ""},
        {"NOPE\\NEW.TXT", true, ""},
        {"WILD*.TXT", true, ""},
    };
    for (const Case& c : cases) {
        std::string got = c.create ? dos_->host_path_for_create(c.dos_name)
                                   : dos_->host_path_for_open(c.dos_name);
        EXPECT_EQ(got, c.expect) << c.dos_name << (c.create ? " (create)" : " (open)");
    }
}

TEST_F(DosTest, UpperCaseNameOpensLowerCaseFileAndCreateKeepsTheName) {
    spit(dir_ / "state.ini", "hello");
    Regs r = call_name(0x3D00, "STATE.INI");
    ASSERT_FALSE(r.carry());
    uint16_t h = r.ax;
    Regs rd;
    rd.bx = h;
    // Asks for more than the file holds. A short read is no error: AX returns the 5 bytes there
    // were, at 2000:1000 or linear 0x21000.
    rd.cx = 100;
    rd.ds = 0x2000;
    rd.dx = 0x1000;
    rd = call(0x3F00, rd);
    ASSERT_FALSE(rd.carry());
    EXPECT_EQ(rd.ax, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(machine_->linear_ptr(0x21000)), 5), "hello");
    Regs c;
    c.bx = h;
    EXPECT_FALSE(call(0x3E00, c).carry());

    r = call_name(0x3C00, "Shot.GIF");
    ASSERT_FALSE(r.carry());
    c.bx = r.ax;
    call(0x3E00, c);
    EXPECT_TRUE(fs::exists(dir_ / "Shot.GIF"));
    // Needs a host file system that tells upper case from lower case; on any other, this name
    // would find Shot.GIF.
    EXPECT_FALSE(fs::exists(dir_ / "shot.gif"));
}

TEST_F(DosTest, FileCallsReportDosErrors) {
    spit(dir_ / "sub" / "x.txt", "x");
    struct Case {
        uint16_t ax;
        const char* name;
        uint16_t error;
    };
    const Case cases[] = {
        {0x3D00, "NOTHERE.TXT", 2},
        {0x3D00, "NODIR\\X.TXT", 3},
        {0x3D00, "C:\\SUB\\X.TXT", 3},
        {0x3C00, "C:OUT.TXT", 3},
        {0x3C00, "NODIR\\OUT.TXT", 3},
        {0x3D00, "SUB", 5},
        {0x3D07, "SUB\\X.TXT", 0x0C},
        {0x4100, "NOTHERE.TXT", 2},
        {0x4100, "D:\\SUB\\X.TXT", 3},
        // A device is in every directory that is there, and in no other
        // (IF EXIST DIR\NUL asks whether DIR is a directory).
        {0x3D00, "NODIR\\NUL", 3},
        {0x3C00, "NODIR\\CON.TXT", 3},
        {0x3D02, "SUB\\X.TXT\\PRN", 3},
        {0x4100, "NODIR\\NUL", 3},
    };
    for (const Case& c : cases) {
        Regs r = call_name(c.ax, c.name);
        EXPECT_TRUE(r.carry()) << std::hex << c.ax << " " << c.name;
        EXPECT_EQ(r.ax, c.error) << std::hex << c.ax << " " << c.name;
    }
    Regs bad;
    bad.bx = 12;
    Regs r = call(0x3E00, bad);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.ax, 6);
}

TEST_F(DosTest, WriteSeekTruncateReadAndDelete) {
    Regs r = call_name(0x3C00, "DATA.BIN");
    ASSERT_FALSE(r.carry());
    uint16_t h = r.ax;
    Regs w;
    w.bx = h;
    w.cx = 10;
    w = call_with_bytes(0x4000, "0123456789", w);
    ASSERT_FALSE(w.carry());
    EXPECT_EQ(w.ax, 10);

    // Back to 4, then a write of nothing cuts the file there.
    Regs s;
    s.bx = h;
    s.cx = 0;
    s.dx = 4;
    // Function 42h takes the offset in CX:DX and returns the new position in DX:AX; AL=0 counts
    // from the start of the file, AL=2 from its end.
    s = call(0x4200, s);
    ASSERT_FALSE(s.carry());
    EXPECT_EQ(s.ax, 4);
    Regs t;
    t.bx = h;
    t.cx = 0;
    EXPECT_FALSE(call_with_bytes(0x4000, "", t).carry());
    Regs e;
    e.bx = h;
    // Seeking by zero from the end returns the file's length, which must now be 4 and not 10.
    e = call(0x4202, e);
    EXPECT_EQ((uint32_t(e.dx) << 16) | e.ax, 4u);
    Regs c;
    c.bx = h;
    call(0x3E00, c);
    EXPECT_EQ(slurp(dir_ / "DATA.BIN"), "0123");

    // A handle opened for reading refuses writes, one opened for writing reads.
    r = call_name(0x3D00, "data.bin");
    ASSERT_FALSE(r.carry());
    w.bx = r.ax;
    w.cx = 1;
    w = call_with_bytes(0x4000, "z", w);
    EXPECT_TRUE(w.carry());
    EXPECT_EQ(w.ax, 5);
    c.bx = r.ax;
    call(0x3E00, c);
    // AL=1 opens for writing only, so the read below must fail with access denied, as the write on
    // the read-only handle did.
    r = call_name(0x3D01, "DATA.BIN");
    ASSERT_FALSE(r.carry());
    Regs rd;
    rd.bx = r.ax;
    rd.cx = 4;
    rd.ds = 0x2000;
    rd.dx = 0x1000;
    rd = call(0x3F00, rd);
    EXPECT_TRUE(rd.carry());
    EXPECT_EQ(rd.ax, 5);
    c.bx = r.ax;
    call(0x3E00, c);

    EXPECT_FALSE(call_name(0x4100, "Data.Bin").carry());
    EXPECT_FALSE(fs::exists(dir_ / "DATA.BIN"));
}

TEST_F(DosTest, ReadsWrapAtTheEndOfTheSegment) {
    spit(dir_ / "w.bin", "ABCD");
    Regs r = call_name(0x3D00, "W.BIN");
    Regs rd;
    rd.bx = r.ax;
    rd.cx = 4;
    rd.ds = 0x4000;
    // Only the 16-bit offset moves on: the four bytes go to offsets FFFE, FFFF, 0000 and 0001 of
    // segment 4000h. Carrying into the linear address would put C at 0x50000, which is why that
    // byte is checked to be still zero.
    rd.dx = 0xFFFE;
    rd = call(0x3F00, rd);
    EXPECT_EQ(rd.ax, 4);
    EXPECT_EQ(machine_->read8(0x4FFFE), 'A');
    EXPECT_EQ(machine_->read8(0x4FFFF), 'B');
    EXPECT_EQ(machine_->read8(0x40000), 'C');
    EXPECT_EQ(machine_->read8(0x40001), 'D');
    EXPECT_EQ(machine_->read8(0x50000), 0);
}

TEST_F(DosTest, RunsOutOfHandles) {
    spit(dir_ / "f.txt", "");
    int opened = 0;
    for (;;) {
        Regs r = call_name(0x3D00, "F.TXT");
        if (r.carry()) {
            EXPECT_EQ(r.ax, 4);
            break;
        }
        ++opened;
        // Stops the loop with a failure if the handles never run out.
        ASSERT_LT(opened, 100);
    }
    EXPECT_EQ(opened, 15);  // 20 handles, five of them standard
}

TEST_F(DosTest, DiskFullShortensWrites) {
    // The first write takes 4 of the 6 bytes and leaves 2. The second asks for 4 and gets AX=2
    // with carry clear, so a program sees the full disk only by comparing AX with CX.
    config_.disk_free_bytes = 6;
    power_on();
    Regs r = call_name(0x3C00, "FULL.BIN");
    Regs w;
    w.bx = r.ax;
    w.cx = 4;
    w = call_with_bytes(0x4000, "abcd", w);
    EXPECT_EQ(w.ax, 4);
    w.cx = 4;
    w = call_with_bytes(0x4000, "efgh", w);
    EXPECT_FALSE(w.carry());
    EXPECT_EQ(w.ax, 2);
    // The close reports the full disk and the short file never takes the name.
    Regs c;
    c.bx = r.ax;
    c = call(0x3E00, c);
    EXPECT_TRUE(c.carry());
    EXPECT_EQ(c.ax, 0x27);
    EXPECT_FALSE(fs::exists(dir_ / "FULL.BIN"));
    // Also shows that no temporary file is left behind by the failed save.
    EXPECT_TRUE(fs::is_empty(dir_));
}

// Writes `text` to a new file under `name` through INT 21h and closes it;
// returns the close's carry and AX (or the create's, when that failed).
struct Saved {
    bool carry;
    uint16_t ax;
};

class DosFileTest : public DosTest {
  protected:
    // A failed create comes back as carry and its error. A failed write does not: it is kept in
    // last_write_error_ and the close still runs. With close false the file stays open and ax
    // holds its handle instead of an error. The length goes into CX, so the text must be shorter
    // than 64K.
    Saved save(const std::string& name, const std::string& text, bool close = true) {
        Regs r = call_name(0x3C00, name);
        if (r.carry()) return {true, r.ax};
        Regs w;
        w.bx = r.ax;
        w.cx = uint16_t(text.size());
        w = call_with_bytes(0x4000, text, w);
        if (w.carry()) last_write_error_ = w.ax;
        if (!close) return {false, r.ax};
        Regs c;
        c.bx = r.ax;
        c = call(0x3E00, c);
        return {c.carry(), c.carry() ? c.ax : uint16_t(0)};
    }
    // Gives the contents or the error as one string, so that a table can hold either: "error 5"
    // means the open failed, "read error 30" that the open worked and the read did not. The handle
    // is closed in both read outcomes, so long tables do not use up the handles. At most 200 bytes
    // are read.
    std::string read(const std::string& name) {
        Regs r = call_name(0x3D00, name);
        if (r.carry()) return "error " + std::to_string(r.ax);
        Regs rd;
        rd.bx = r.ax;
        rd.cx = 200;
        rd.ds = 0x2000;
        rd.dx = 0x1000;
        rd = call(0x3F00, rd);
        Regs c;
        c.bx = r.ax;
        call(0x3E00, c);
        if (rd.carry()) return "read error " + std::to_string(rd.ax);
        return std::string(reinterpret_cast<char*>(machine_->linear_ptr(0x21000)), rd.ax);
    }
    std::vector<std::string> entries(const fs::path& d) const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
        // A directory iterator has no set order, so the names are sorted before they are compared.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Set by save() when a write fails and never cleared there; a test that checks it case by case
    // has to zero it in between.
    uint16_t last_write_error_ = 0;
};

// A failed or abandoned save leaves what had the name, byte for byte, and no
// file beside it; a good one replaces it.
TEST_F(DosFileTest, CreatingOverAFileReplacesItOnlyAtAGoodClose) {
    struct Case {
        const char* what;
        int64_t disk_free;
        bool close;
        std::string expect;
        uint16_t close_error;
    };
    // The new text is 12 bytes. With 5 bytes free the write is cut short and the close fails with
    // 27h, insufficient disk space; with -1 all 12 bytes fit.
    const Case cases[] = {
        {"good", -1, true, "new contents", 0},
        {"disk full", 5, true, "old contents", 0x27},
        {"never closed", -1, false, "old contents", 0},
    };
    for (const Case& c : cases) {
        config_.disk_free_bytes = c.disk_free;
        power_on();
        // Written afresh for each case, since the good case replaces it.
        spit(dir_ / "STATE.INI", "old contents");
        Saved s = save("STATE.INI", "new contents", c.close);
        if (c.close) {
            EXPECT_EQ(s.carry, c.close_error != 0) << c.what;
            EXPECT_EQ(s.ax, c.close_error) << c.what;
        }
        // Before the close the old file is what a reader sees.
        EXPECT_EQ(slurp(dir_ / "STATE.INI"), c.close ? c.expect : "old contents") << c.what;
        // In the last case the handle is still open here. Ending the program must drop the
        // unfinished file without giving it the name, and the directory may hold nothing but the
        // old one.
        dos_->end_program();
        EXPECT_EQ(slurp(dir_ / "STATE.INI"), c.expect) << c.what;
        EXPECT_EQ(entries(dir_), std::vector<std::string>{"STATE.INI"}) << c.what;
    }
}

// An oversized write (the file size limit, SIGXFSZ ignored) is a full disk:
// fewer bytes, the close fails, the old file stays.
TEST_F(DosFileTest, FileSizeLimitIsAWriteErrorThatKeepsTheOldFile) {
    spit(dir_ / "BIG.BIN", "old");
    // The size limit and the signal setting belong to the whole process, and a lowered hard limit
    // cannot normally be raised again, so a child takes them on and the other tests are not
    // affected.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The 4000 bytes below run past this limit of 1024. With SIGXFSZ ignored the host write
        // comes back short or with an error instead of killing the process.
        struct rlimit lim = {1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        Saved s = save("BIG.BIN", std::string(4000, 'x'));
        // A failed expectation in the child would not reach the parent's test result, so the
        // checks are folded into the exit status. Leaving through _exit skips the fixture's
        // teardown, as the parent still uses the directory.
        bool ok = s.carry && s.ax == 0x27 && slurp(dir_ / "BIG.BIN") == "old" &&
                  entries(dir_).size() == 1;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(slurp(dir_ / "BIG.BIN"), "old");
}

// One file per name: every call finds the host file whatever its case; a new
// file takes the case it was written in.
TEST_F(DosFileTest, OneFilePerNameWhateverTheCase) {
    spit(dir_ / "freqtide.ini", "hand written");
    EXPECT_EQ(read("FREQTIDE.INI"), "hand written");
    EXPECT_FALSE(save("FREQTIDE.INI", "saved").carry);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"freqtide.ini"});
    EXPECT_EQ(slurp(dir_ / "freqtide.ini"), "saved");
    EXPECT_FALSE(save("My.Ini", "new").carry);
    // The order is by byte value: M (0x4D) comes before f (0x66).
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"My.Ini", "freqtide.ini"}));
    // Two that differ only in case: the exact spelling, else the first in
    // byte order; never a third.
    spit(dir_ / "TWIN.TXT", "upper");
    spit(dir_ / "twin.txt", "lower");
    EXPECT_FALSE(save("Twin.Txt", "mixed").carry);
    EXPECT_EQ(slurp(dir_ / "TWIN.TXT"), "mixed");
    EXPECT_EQ(slurp(dir_ / "twin.txt"), "lower");
    EXPECT_FALSE(fs::exists(dir_ / "Twin.Txt"));
    // Renaming finds the old name whatever its case, refuses a name that is
    // taken in any case, and gives a new one as typed.
    auto rename = [&](const std::string& from, const std::string& to) {
        // The new name goes to ES:DI = 2000:1800, linear 0x21800, with its ending zero. That is
        // clear of the old name, which call_with_bytes places at 0x20400.
        std::memcpy(machine_->linear_ptr(0x21800), to.c_str(), to.size() + 1);
        Regs r;
        r.es = 0x2000;
        r.di = 0x1800;
        return call_with_bytes(0x5600, from, r);
    };
    Regs taken = rename("MY.INI", "twin.TXT");
    EXPECT_TRUE(taken.carry());
    EXPECT_EQ(taken.ax, 5);
    EXPECT_FALSE(rename("MY.INI", "Other.Ini").carry());
    EXPECT_TRUE(fs::exists(dir_ / "Other.Ini"));
    EXPECT_FALSE(fs::exists(dir_ / "My.Ini"));
    EXPECT_TRUE(rename("NUL", "X.INI").carry());
    EXPECT_FALSE(call_name(0x4100, "FREQTIDE.ini").carry());
    EXPECT_FALSE(fs::exists(dir_ / "freqtide.ini"));
}

// DOS devices in any case, with any extension, in any directory.
TEST_F(DosFileTest, DeviceNamesAreDevices) {
    fs::create_directories(dir_ / "sub");
    struct Case {
        const char* name;
        bool save_fails;
        std::string reads;
    };
    const Case cases[] = {
        {"NUL", false, ""},
        {"nul.gif", false, ""},
        {"SUB\\Nul.Txt", false, ""},
        {"PRN", true, "read error 30"},
        {"lpt1.txt", true, "read error 30"},
        {"COM4", true, "read error 30"},
        {"CLOCK$", true, "read error 30"},
        {"aux.ini", true, "read error 30"},
    };
    for (const Case& c : cases) {
        Saved s = save(c.name, "data");
        EXPECT_EQ(last_write_error_ != 0, c.save_fails) << c.name;
        last_write_error_ = 0;
        EXPECT_FALSE(s.carry) << c.name;
        EXPECT_EQ(read(c.name), c.reads) << c.name;
        EXPECT_TRUE(call_name(0x4100, c.name).carry()) << c.name;
    }
    pc_.clear_output();
    EXPECT_FALSE(save("con.txt", "to the screen").carry);
    EXPECT_EQ(out_, "to the screen");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"sub"});
    EXPECT_TRUE(fs::is_empty(dir_ / "sub"));
}

// Only regular files and directories are DOS files, and nothing is reached
// outside the mapped directory, however a link points.
TEST_F(DosFileTest, LinksStayInsideAndOnlyRegularFilesAreFiles) {
    const fs::path outside = dir_ / "outside";
    const fs::path root = dir_ / "root";
    spit(outside / "SECRET.TXT", "secret");
    spit(root / "sub" / "INNER.TXT", "inner");
    // The mapped directory moves down to root, which makes outside a sibling on the host that no
    // DOS name may reach.
    config_.current_directory = root.string();
    power_on();
    fs::create_symlink(outside / "SECRET.TXT", root / "SECRET.GIF");
    fs::create_symlink(outside, root / "OUTLINK");
    fs::create_symlink("../outside/SECRET.TXT", root / "RELOUT.TXT");
    // The target does not exist yet. A create that followed this link would make NEW.GIF outside,
    // which the later listing of that directory would show.
    fs::create_symlink(outside / "NEW.GIF", root / "DANGLE.GIF");
    fs::create_symlink("sub/INNER.TXT", root / "INLINK.TXT");
    fs::create_symlink("sub", root / "SUBLINK");
    // Opening a FIFO for reading normally blocks until a writer comes, so it has to be refused by
    // its type or this test would hang.
    ASSERT_EQ(::mkfifo((root / "FIFO.INI").c_str(), 0644), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (root / "SOCK.INI").string();
    // Socket paths have a small fixed limit. This stops the test when the temporary directory's
    // path is too long, and leaves room for the ending zero copied below.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        const char* name;
        std::string reads;
        bool save_ok;
    };
    // The order matters. The save through SUBLINK changes sub/INNER.TXT from "inner" to "written",
    // and the next case reads that new text through INLINK.TXT. A read through OUTLINK reports 2,
    // file not found, while a refused save reports 5 in every case.
    const Case cases[] = {
        {"SECRET.GIF", "error 5", false},     {"OUTLINK\\SECRET.TXT", "error 2", false},
        {"RELOUT.TXT", "error 5", false},     {"DANGLE.GIF", "error 5", false},
        {"OUTLINK\\X.GIF", "error 2", false}, {"FIFO.INI", "error 5", false},
        {"SOCK.INI", "error 5", false},       {"SUBLINK\\INNER.TXT", "inner", true},
        {"INLINK.TXT", "written", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read(c.name), c.reads) << c.name;
        Saved s = save(c.name, "written");
        EXPECT_EQ(!s.carry, c.save_ok) << c.name;
        if (!c.save_ok) {
            EXPECT_EQ(s.ax, 5) << c.name;
        }
    }
    // Deleting takes the link itself, never a file outside.
    EXPECT_TRUE(call_name(0x4100, "OUTLINK\\SECRET.TXT").carry());
    EXPECT_FALSE(call_name(0x4100, "SECRET.GIF").carry());
    // symlink_status looks at the link itself. A plain exists() on the path would follow the link
    // and so say nothing about the link alone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "SECRET.GIF")));
    // Inside links are followed to the file they name and stay links.
    EXPECT_TRUE(fs::is_symlink(root / "INLINK.TXT"));
    EXPECT_EQ(slurp(root / "sub" / "INNER.TXT"), "written");
    EXPECT_EQ(slurp(outside / "SECRET.TXT"), "secret");
    EXPECT_EQ(entries(outside), std::vector<std::string>{"SECRET.TXT"});
    EXPECT_TRUE(fs::is_fifo(root / "FIFO.INI"));
    EXPECT_TRUE(fs::is_socket(root / "SOCK.INI"));
    ::close(sock);
}

// A link written as an absolute path works as the same link written
// relative while it leads beneath the mapped directory, however that
// directory is reached; one that leads out stays refused.
TEST_F(DosFileTest, AbsoluteLinksBeneathTheDirectoryWorkAsRelativeOnes) {
    const fs::path root = dir_ / "root";
    const fs::path alias = dir_ / "alias";  // the same directory by another way
    spit(root / "REAL.INI", "real");
    spit(root / "sub" / "INNER.TXT", "inner");
    spit(dir_ / "OUT.TXT", "outside");
    fs::create_directory_symlink(root, alias);
    config_.current_directory = root.string();
    power_on();
    fs::create_symlink(root / "REAL.INI", root / "FREQTIDE.INI");
    fs::create_symlink(alias / "sub" / "INNER.TXT", root / "VIAALIAS.TXT");
    fs::create_directory_symlink(root / "sub", root / "DATA");
    fs::create_symlink(root / "DATA" / ".." / "REAL.INI", root / "UPANDIN.INI");
    fs::create_symlink("FREQTIDE.INI", root / "CHAIN.INI");
    fs::create_symlink(root / ".." / "OUT.TXT", root / "UPANDOUT.TXT");
    fs::create_symlink(root / "sub" / ".." / ".." / "OUT.TXT", root / "CLIMB.TXT");
    fs::create_directory_symlink(root / "..", root / "ABOVE");

    struct Case {
        const char* name;
        fs::path file;      // the file it names; empty: refused
        const char* reads;  // when refused
    };
    const Case cases[] = {
        {"FREQTIDE.INI", root / "REAL.INI", ""},
        {"VIAALIAS.TXT", root / "sub" / "INNER.TXT", ""},
        {"DATA\\INNER.TXT", root / "sub" / "INNER.TXT", ""},
        {"UPANDIN.INI", root / "REAL.INI", ""},
        {"CHAIN.INI", root / "REAL.INI", ""},
        {"UPANDOUT.TXT", {}, "error 5"},
        {"CLIMB.TXT", {}, "error 5"},
        {"ABOVE\\OUT.TXT", {}, "error 2"},  // no directory ABOVE beneath
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read(c.name), c.file.empty() ? c.reads : slurp(c.file)) << c.name;
        Saved s = save(c.name, std::string("saved through ") + c.name);
        EXPECT_EQ(s.carry, c.file.empty()) << c.name;
        if (!c.file.empty()) {
            EXPECT_EQ(slurp(c.file), std::string("saved through ") + c.name);
        }
    }
    // The links stay links; nothing outside changed.
    for (const char* link : {"FREQTIDE.INI", "VIAALIAS.TXT", "DATA", "UPANDIN.INI", "CHAIN.INI"})
        EXPECT_TRUE(fs::is_symlink(root / link)) << link;
    EXPECT_EQ(slurp(dir_ / "OUT.TXT"), "outside");
    EXPECT_EQ(entries(root), (std::vector<std::string>{"ABOVE", "CHAIN.INI", "CLIMB.TXT", "DATA",
                                                       "FREQTIDE.INI", "REAL.INI", "UPANDIN.INI",
                                                       "UPANDOUT.TXT", "VIAALIAS.TXT", "sub"}));
}

// New files take the process's umask (0666 less it); the read-only
// attribute takes the write bits away; a file that is replaced keeps its
// permissions.
TEST_F(DosFileTest, FilesTakeTheUmaskAndTheReadOnlyAttribute) {
    struct Case {
        mode_t umask;
        int existing;  // the mode of the file there before; -1 for none
        uint16_t attribute;
        mode_t expect;
    };
    const Case cases[] = {
        {022, -1, 0, 0644},   {077, -1, 0, 0600},   {027, -1, 1, 0440},   {0, -1, 0, 0666},
        {022, 0640, 0, 0640}, {077, 0664, 0, 0664}, {022, 0660, 1, 0440},
    };
    for (const Case& c : cases) {
        fs::remove(dir_ / "MODE.TXT");
        if (c.existing >= 0) {
            spit(dir_ / "MODE.TXT", "old");
            ASSERT_EQ(::chmod((dir_ / "MODE.TXT").c_str(), mode_t(c.existing)), 0);
        }
        const mode_t saved = ::umask(c.umask);
        Regs r = call_name(0x3C00, "MODE.TXT", c.attribute);
        ::umask(saved);
        ASSERT_FALSE(r.carry());
        Regs close;
        close.bx = r.ax;
        EXPECT_FALSE(call(0x3E00, close).carry());
        struct stat st;
        ASSERT_EQ(::stat((dir_ / "MODE.TXT").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expect) << std::oct << "umask " << c.umask << " existing "
                                                << c.existing << " attribute " << c.attribute;
    }
}

// --- DOS on a drive of the test's own -----------------------------------------

// A drive in memory: DOS's names, handles and saves without the host's
// file system, with the faults a host disk does not give on demand. It
// lists a directory in reverse byte order, so that a lookup that takes the
// first entry listed instead of the first in byte order shows.
class MemoryDrive : public pc::Drive {
  public:
    std::map<std::string, std::string> files;  // path on the drive -> contents
    std::set<std::string> dirs;
    bool there = true;
    size_t write_fault_at = SIZE_MAX;  // a write that would go past this offset fails
    bool read_fault = false;
    int calls = 0;  // open, create, remove and rename

    bool present() const override { return there; }
    Entry entry(const std::string& dir, const std::string& name) const override {
        if (!dir_there(dir)) return Entry::Missing;
        const std::string path = join(dir, name);
        if (dirs.count(path)) return Entry::Directory;
        return files.count(path) ? Entry::Other : Entry::Missing;
    }
    std::vector<std::string> list(const std::string& dir) const override {
        std::vector<std::string> names;
        if (!dir_there(dir)) return names;
        auto add = [&](const std::string& path) {
            const size_t slash = path.rfind('/');
            if ((slash == std::string::npos ? "" : path.substr(0, slash)) == dir)
                names.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
        };
        for (const auto& [path, data] : files) add(path);
        for (const std::string& path : dirs) add(path);
        std::sort(names.rbegin(), names.rend());
        return names;
    }
    uint16_t open(const std::string& path, bool, bool,
                  std::unique_ptr<pc::DriveFile>* file) override {
        ++calls;
        if (dirs.count(path)) return pc::kAccessDenied;
        auto it = files.find(path);
        if (it == files.end()) return pc::kFileNotFound;
        *file = std::make_unique<File>(*this, &it->second, std::string());
        return 0;
    }
    uint16_t create(const std::string& path, bool, bool,
                    std::unique_ptr<pc::DriveFile>* file) override {
        ++calls;
        if (dirs.count(path)) return pc::kAccessDenied;
        *file = std::make_unique<File>(*this, nullptr, path);
        return 0;
    }
    uint16_t remove(const std::string& path) override {
        ++calls;
        return files.erase(path) ? 0 : pc::kFileNotFound;
    }
    uint16_t rename(const std::string& from, const std::string& to) override {
        ++calls;
        auto it = files.find(from);
        if (it == files.end()) return pc::kFileNotFound;
        std::string data = std::move(it->second);
        files.erase(it);
        files[to] = std::move(data);
        return 0;
    }
    std::string where(const std::string& path) const override { return "mem:/" + path; }

  private:
    // A file that was there is written in place; a created one into a part
    // of its own that takes the name at a close that keeps it.
    class File : public pc::DriveFile {
      public:
        File(MemoryDrive& drive, std::string* there, std::string name)
            : drive_(drive), data_(there ? there : &part_), name_(std::move(name)) {}
        uint16_t read(uint8_t* dst, size_t n, size_t* got) override {
            if (drive_.read_fault) return pc::kReadFault;
            *got = pos_ < data_->size() ? std::min(n, data_->size() - pos_) : 0;
            std::memcpy(dst, data_->data() + pos_, *got);
            pos_ += *got;
            return 0;
        }
        uint16_t write(const uint8_t* src, size_t n, size_t* done) override {
            if (pos_ + n > drive_.write_fault_at) return pc::kWriteFault;
            if (data_->size() < pos_ + n) data_->resize(pos_ + n);
            std::memcpy(data_->data() + pos_, src, n);
            pos_ += n;
            *done = n;
            return 0;
        }
        uint16_t seek(int64_t offset, Whence from, int64_t* pos) override {
            const int64_t base = from == Whence::Start     ? 0
                                 : from == Whence::Current ? int64_t(pos_)
                                                           : int64_t(data_->size());
            if (base + offset < 0) return pc::kInvalidFunction;
            pos_ = size_t(base + offset);
            *pos = int64_t(pos_);
            return 0;
        }
        uint16_t size(int64_t* bytes) override {
            *bytes = int64_t(data_->size());
            return 0;
        }
        uint16_t truncate() override {
            data_->resize(pos_);
            return 0;
        }
        uint16_t close(bool keep) override {
            if (keep && !name_.empty()) drive_.files[name_] = part_;
            return 0;
        }

      private:
        MemoryDrive& drive_;
        std::string part_;
        std::string* data_;
        std::string name_;  // a created file's
        size_t pos_ = 0;
    };

    static std::string join(const std::string& dir, const std::string& name) {
        return dir.empty() ? name : dir + "/" + name;
    }
    bool dir_there(const std::string& dir) const { return dir.empty() || dirs.count(dir); }
};

class DosOnADriveTest : public DosFileTest {
  protected:
    void SetUp() override {
        config_.drive = drive_;
        DosFileTest::SetUp();
    }
    std::shared_ptr<MemoryDrive> drive_ = std::make_shared<MemoryDrive>();
};

// A name finds the exact entry, else the first in byte order that differs
// only in case (a directory only where one is wanted), however the drive
// lists them.
TEST_F(DosOnADriveTest, NamesFindTheFirstEntryInByteOrder) {
    drive_->files = {{"readme.TXT", ""}, {"README.TXT", ""}, {"ReadMe.txt", ""}, {"DATA", ""},
                     {"data/f.bin", ""}, {"SUB/x", ""},      {"Sub/x", ""},      {"Sub/Y", ""}};
    drive_->dirs = {"data", "SUB", "Sub"};
    const std::pair<const char*, const char*> cases[] = {
        {"readme.txt", "mem:/README.TXT"},  {"ReadMe.txt", "mem:/ReadMe.txt"},
        {"Data\\F.BIN", "mem:/data/f.bin"}, {"sub\\X", "mem:/SUB/x"},
        {"sub\\y", "mem:/SUB/y"},           {"Sub\\y", "mem:/Sub/Y"},
        {"new.txt", "mem:/new.txt"},        {"nodir\\x", ""},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(dos_->host_path_for_open(name), want) << name;
    // Create and open find the same file, in the case it has.
    EXPECT_FALSE(save("README.txt", "saved").carry);
    EXPECT_EQ(drive_->files["README.TXT"], "saved");
    EXPECT_EQ(read("rEADME.tXT"), "saved");
}

// A write the drive fails is 1Dh; the close then fails with it and the
// file never takes the name. A read the drive fails is 1Eh.
TEST_F(DosOnADriveTest, DriveFaultsAreDosErrorsAndASaveThatHadOneKeepsTheOldFile) {
    drive_->files["KEEP.TXT"] = "old";
    drive_->write_fault_at = 3;
    Regs r = call_name(0x3C00, "keep.txt");
    ASSERT_FALSE(r.carry());
    Regs w;
    w.bx = r.ax;
    w.cx = 2;
    EXPECT_FALSE(call_with_bytes(0x4000, "ab", w).carry());
    w.cx = 4;
    w = call_with_bytes(0x4000, "cdef", w);
    EXPECT_TRUE(w.carry());
    EXPECT_EQ(w.ax, 0x1D);
    w.bx = r.ax;
    w.cx = 1;
    EXPECT_FALSE(call_with_bytes(0x4000, "g", w).carry());  // the drive takes this one
    Regs c;
    c.bx = r.ax;
    c = call(0x3E00, c);
    EXPECT_TRUE(c.carry());
    EXPECT_EQ(c.ax, 0x1D);
    EXPECT_EQ(drive_->files, (std::map<std::string, std::string>{{"KEEP.TXT", "old"}}));

    drive_->read_fault = true;
    EXPECT_EQ(read("KEEP.TXT"), "read error 30");
    drive_->read_fault = false;
    EXPECT_EQ(read("KEEP.TXT"), "old");  // the failed read's handle was closed
}

// Devices, refused names and a drive that is not there are DOS's to
// answer: none of them reaches the drive.
TEST_F(DosOnADriveTest, DevicesAndRefusedNamesNeverReachTheDrive) {
    for (const char* name : {"NUL", "con.txt", "LPT1", "C:X.TXT", "..\\X.TXT", "A*B", "NODIR\\X"}) {
        for (uint16_t ax : {0x3C00, 0x3D02, 0x4100}) {
            Regs r = call_name(ax, name);
            if (!r.carry() && ax != 0x4100) {
                Regs c;
                c.bx = r.ax;
                EXPECT_FALSE(call(0x3E00, c).carry()) << name;
            }
        }
        Regs m;
        m.es = 0x2000;
        m.di = 0x0800;
        std::memcpy(machine_->linear_ptr(0x20800), "OTHER.TXT", 10);
        EXPECT_TRUE(call_with_bytes(0x5600, name, m).carry()) << name;
    }
    EXPECT_EQ(drive_->calls, 0);
    EXPECT_TRUE(drive_->files.empty());

    drive_->there = false;
    drive_->files["X.TXT"] = "x";
    for (uint16_t ax : {0x3C00, 0x3D00, 0x4100}) {
        Regs r = call_name(ax, "X.TXT");
        EXPECT_TRUE(r.carry());
        EXPECT_EQ(r.ax, 3) << std::hex << ax;
    }
    EXPECT_EQ(drive_->calls, 0);
}

// --- console ---------------------------------------------------------------

TEST_F(DosTest, ConsoleOutputPassesCrLfOnAsLf) {
    Regs r;
    r.dx = 'A';
    call(0x0200, r);
    // Function 09h prints up to the dollar sign, so the text after it must not appear.
    call_with_bytes(0x0900, "B\r\nC$ignored");
    Regs w;
    w.bx = 1;
    w.cx = 7;
    w = call_with_bytes(0x4000, "D\r\nx\ry\r", w);
    // AX counts the bytes taken from the program, all 7, although the CR LF pair went out as one
    // LF and the last CR is still held back.
    EXPECT_EQ(w.ax, 7);
    EXPECT_EQ(out_, "AB\nCD\nx\ry");  // the last CR waits for what follows it
    w.cx = 1;
    // The held CR lives on between calls: this LF completes the pair and one LF comes out.
    call_with_bytes(0x4000, "\n", w);
    EXPECT_EQ(out_, "AB\nCD\nx\ry\n");
}

TEST_F(DosTest, ExtendedKeyComesAsZeroThenScanCode) {
    kbd_->set_host_sources_open(true);
    kbd_->push_key(pc::keys::kUp);
    kbd_->push_key(pc::keys::for_char('q'));
    // Function 0Bh only reports whether a character is ready, FFh or 00h, and takes nothing. The
    // arrow key needs two reads, 00h and then its scan code 48h, before q comes.
    EXPECT_EQ(call(0x0B00).al(), 0xFF);
    EXPECT_EQ(call(0x0700).al(), 0x00);
    EXPECT_EQ(call(0x0B00).al(), 0xFF);  // the scan code is still to come
    EXPECT_EQ(call(0x0800).al(), 0x48);
    EXPECT_EQ(call(0x0700).al(), 'q');
    EXPECT_EQ(call(0x0B00).al(), 0x00);
}

TEST_F(DosTest, ConsoleWaitTakesInterrupts) {
    // A device interrupt that comes while DOS waits for a key is taken even
    // though the program called DOS with interrupts disabled.
    int taken = 0;
    pc::FarPtr handler = machine_->register_native(pc::layout::kProgramCodeSeg, "irq5", [&](Regs&) {
        ++taken;
        // The end-of-interrupt command. Without it the controller would keep IRQ 5 in service and
        // hold back further requests of the same and lower priority.
        machine_->port_write(0x20, 0x20);
    });
    // IRQ 0 to 7 arrive at vectors 08h to 0Fh, so IRQ 5 is 8 + 5 = 0Dh.
    machine_->set_vector(0x0D, handler);
    // A set bit masks a line. F8h without bit 5 is D8h, which leaves IRQ 0, 1, 2 and 5 open.
    machine_->port_write(0x21, 0xF8 & ~0x20);
    // Raised at 10 ms, while the scripted key comes only at 20 ms, so the interrupt falls inside
    // the wait.
    machine_->scheduler().at(10 * pc::kMillisecond, [&] { pic_->raise(5); });
    kbd_->set_script(*pc::parse_key_script("{wait 20}a", nullptr));
    machine_->disable_interrupts();
    EXPECT_EQ(call(0x0700).al(), 'a');
    EXPECT_EQ(taken, 1);
    EXPECT_GE(machine_->now(), 20 * pc::kMillisecond);
    EXPECT_FALSE(machine_->interrupts_enabled());  // IRET gives the caller its flag back
}

TEST_F(DosTest, ReadingTheConsoleHandleGivesAnEditedLine) {
    kbd_->set_script(*pc::parse_key_script("ab{Backspace}c{Enter}", nullptr));
    Regs rd;
    rd.bx = 0;
    rd.cx = 2;
    rd.ds = 0x2000;
    rd.dx = 0x1000;
    rd = call(0x3F00, rd);
    // The whole line is edited before any of it is handed over: b is rubbed out and the line
    // becomes "ac" and CR LF, 4 bytes. CX=2 takes the first two; the rest waits for the next read,
    // which returns just those two although it asks for 10.
    EXPECT_EQ(rd.ax, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(machine_->linear_ptr(0x21000)), 2), "ac");
    rd.cx = 10;
    rd = call(0x3F00, rd);
    EXPECT_EQ(rd.ax, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(machine_->linear_ptr(0x21000)), 2), "\r\n");
    // The echo rubs out a character with backspace, space, backspace, and the CR LF at the end
    // shows as one LF.
    EXPECT_EQ(out_, "ab\b \bc\n");
    rd.cx = 10;
    EXPECT_EQ(call(0x3F00, rd).ax, 0);  // the script is done: end of input
}

// --- Ctrl-Break ------------------------------------------------------------

TEST_F(DosTest, DefaultBreakHandlerEndsTheProgram) {
    kbd_->ctrl_break();
    try {
        // Asking for the DOS version has nothing to do with the keyboard; the pending break is
        // noticed on the call itself. The default handler ends the program by throwing ProgramExit
        // through the interrupt call.
        call(0x3000);
        FAIL() << "the break did not end the program";
    } catch (const pc::ProgramExit& e) {
        EXPECT_EQ(e.status, 1);
    }
}

TEST_F(DosTest, BreakDuringAKeyWaitRunsTheHandlerAndTheWaitGoesOn) {
    int breaks = 0;
    pc::FarPtr handler =
        machine_->register_native(pc::layout::kProgramCodeSeg, "int23", [&](Regs& r) {
            ++breaks;
            // A clear carry tells DOS to go on with the interrupted call. The break comes at 50 ms
            // and the key at 100 ms, so getting the a shows that the wait survived.
            r.set_carry(false);
        });
    machine_->set_vector(0x23, handler);
    machine_->scheduler().at(50 * pc::kMillisecond, [&] { kbd_->ctrl_break(); });
    kbd_->set_script(*pc::parse_key_script("{wait 100}a", nullptr));
    EXPECT_EQ(call(0x0700).al(), 'a');
    EXPECT_EQ(breaks, 1);
}

// --- memory blocks ---------------------------------------------------------

TEST_F(DosTest, MemoryBlocksAllocateFailResizeAndFree) {
    config_.far_heap_segment = 0x3000;
    config_.far_heap_end = 0x3100;  // 256 paragraphs: 255 after the first block header
    power_on();
    auto alloc = [&](uint16_t paras) {
        Regs r;
        r.bx = paras;
        return call(0x4800, r);
    };
    Regs a = alloc(100);
    ASSERT_FALSE(a.carry());
    // The header takes the first paragraph, 3000h, and the block's own memory starts one above it.
    EXPECT_EQ(a.ax, 0x3001);
    Regs big = alloc(200);
    EXPECT_TRUE(big.carry());
    EXPECT_EQ(big.ax, 8);
    EXPECT_EQ(big.bx, 154);  // 255 - 100 - one header
    Regs b = alloc(154);
    ASSERT_FALSE(b.carry());
    // Block a ends at 3064h, the new header sits at 3065h and the memory starts at 3066h. Its 154
    // paragraphs reach exactly to 3100h, so not even one more paragraph can be had.
    EXPECT_EQ(b.ax, 0x3001 + 100 + 1);
    EXPECT_TRUE(alloc(1).carry());

    // Shrinking gives paragraphs back; growing takes them again.
    Regs rs;
    rs.es = a.ax;
    rs.bx = 40;
    EXPECT_FALSE(call(0x4A00, rs).carry());
    // Cutting the block from 100 to 40 paragraphs frees 60, of which one becomes a header, so 59
    // is the largest request that fits.
    Regs c = alloc(59);
    ASSERT_FALSE(c.carry());
    EXPECT_EQ(c.ax, 0x3001 + 40 + 1);
    Regs fr;
    fr.es = c.ax;
    EXPECT_FALSE(call(0x4900, fr).carry());
    // With the neighbour free, block a can grow to 40 + 1 + 59 = 100 paragraphs. One more fails
    // with error 8, and BX tells the size that would work.
    rs.bx = 101;
    Regs grow = call(0x4A00, rs);
    EXPECT_TRUE(grow.carry());
    EXPECT_EQ(grow.ax, 8);
    EXPECT_EQ(grow.bx, 100);
    rs.bx = 100;
    EXPECT_FALSE(call(0x4A00, rs).carry());

    fr.es = 0x3050;  // not the start of a block
    Regs bad = call(0x4900, fr);
    EXPECT_TRUE(bad.carry());
    EXPECT_EQ(bad.ax, 9);

    // Freed blocks side by side join into one.
    fr.es = a.ax;
    call(0x4900, fr);
    fr.es = b.ax;
    call(0x4900, fr);
    // Blocks of 100 and 154 paragraphs were freed, and joining wins back the header between them:
    // 100 + 1 + 154 = 255. Without the join this request would fail.
    Regs all = alloc(255);
    EXPECT_FALSE(all.carry());
    EXPECT_EQ(all.ax, 0x3001);
}

TEST_F(DosTest, OverwrittenBlockHeaderIsReported) {
    Regs r;
    r.bx = 16;
    r = call(0x4800, r);
    ASSERT_FALSE(r.carry());
    // A write of 17 paragraphs runs over the next block's header.
    std::memset(machine_->linear_ptr(uint32_t(r.ax) << 4), 0x55, 17 * 16);
    Regs again;
    again.bx = 16;
    again = call(0x4800, again);
    EXPECT_TRUE(again.carry());
    // Error 7 says that the memory control blocks are destroyed; the next allocation has to find
    // the damage while walking the blocks.
    EXPECT_EQ(again.ax, 7);
}

// --- services --------------------------------------------------------------

TEST_F(DosTest, IdleCallMovesTheFastClockToTheNextEvent) {
    bool fired = false;
    machine_->scheduler().at(5 * pc::kMillisecond, [&] { fired = true; });
    Regs r;
    r.ax = 0x1680;
    // With nothing else to do, the call jumps the virtual clock to the scheduled event at 5 ms.
    // The upper bound of 6 ms shows that it does not run on past it.
    machine_->software_interrupt(0x2F, r);
    EXPECT_TRUE(fired);
    EXPECT_EQ(r.al(), 0);
    EXPECT_GE(machine_->now(), 5 * pc::kMillisecond);
    EXPECT_LT(machine_->now(), 6 * pc::kMillisecond);

    Regs other;
    other.ax = 0xBC00;
    other.bx = 0x3F3F;
    machine_->software_interrupt(0x2F, other);
    // A multiplex number that nobody answers must come back with its registers untouched, as that
    // is how a program learns that the service is absent.
    EXPECT_EQ(other.ax, 0xBC00);
    EXPECT_EQ(other.bx, 0x3F3F);
}

TEST_F(DosTest, ApplicationTitleCallReachesTheHostWhenItListens) {
    const std::string title = "freqtide-sb (frozen)";
    std::memcpy(machine_->linear_ptr(0x20400), title.c_str(), title.size() + 1);
    auto set_title = [&](uint16_t dx) {
        Regs r;
        r.ax = 0x168E;
        r.dx = dx;
        r.es = 0x2000;
        r.di = 0x0400;
        machine_->software_interrupt(0x2F, r);
        return r;
    };
    // Nobody listens: the call is not answered.
    EXPECT_EQ(set_title(0).ax, 0x168E);
    std::vector<std::string> got;
    dos_->set_title_sink([&](const std::string& t) { got.push_back(t); });
    EXPECT_EQ(set_title(0).ax, 1);
    // DX=1 names the virtual machine, not the application: not answered.
    EXPECT_EQ(set_title(1).ax, 0x168E);
    // A title without its end is cut at 79 characters.
    std::memset(machine_->linear_ptr(0x20400), 'x', 100);
    EXPECT_EQ(set_title(0).ax, 1);
    // Two entries from four calls: the one before the sink was set and the one with DX=1 must not
    // reach the host.
    EXPECT_EQ(got, (std::vector<std::string>{title, std::string(79, 'x')}));
}

TEST_F(DosTest, BiosWaitAndTimeOfDayFollowTheVirtualClock) {
    // The day starts at 23:59:59.500, or 86 399 500 ms. The one-second wait carries it over
    // midnight to 00:00:00.50, and the time call returns hundredths, hence 50 in DL.
    config_.time_of_day_at_start_ms = ((23 * 60 + 59) * 60 + 59) * 1000 + 500;
    power_on();
    Regs w;
    w.ax = 0x8600;
    w.cx = 0x000F;
    w.dx = 0x4240;  // 1 000 000 us
    machine_->software_interrupt(0x15, w);
    EXPECT_FALSE(w.carry());
    EXPECT_GE(machine_->now(), pc::kSecond);
    EXPECT_LT(machine_->now(), pc::kSecond + pc::kMillisecond);
    Regs t = call(0x2C00);
    EXPECT_EQ(t.ch(), 0);
    EXPECT_EQ(t.cl(), 0);
    EXPECT_EQ(t.dh(), 0);
    EXPECT_EQ(t.dl(), 50);
}

TEST_F(DosTest, ExitEndsTheProgramWithItsStatus) {
    try {
        call(0x4C07);
        FAIL();
    } catch (const pc::ProgramExit& e) {
        EXPECT_EQ(e.status, 7);
    }
}

TEST_F(DosTest, EnvironmentBlockHoldsTheStringsThatFit) {
    // The middle string is too long for the block. It must be left out whole, and the shorter one
    // after it must still get in.
    config_.environment = {"BLASTER=A220 I5 D1", std::string(3000, 'X') + "=big", "FREQTIDE=1"};
    power_on();
    Regs p = call(0x6200);
    // Function 62h returns the segment of the program segment prefix in BX, and the word at offset
    // 2Ch there holds the environment's segment.
    uint16_t env = machine_->read16((uint32_t(p.bx) << 4) + 0x2C);
    const char* e = reinterpret_cast<const char*>(machine_->linear_ptr(uint32_t(env) << 4));
    EXPECT_STREQ(e, "BLASTER=A220 I5 D1");
    e += std::strlen(e) + 1;
    EXPECT_STREQ(e, "FREQTIDE=1");
    e += std::strlen(e) + 1;
    // An empty string marks the end of the environment.
    EXPECT_EQ(*e, 0);
}

TEST_F(DosTest, ResetClosesFilesAndEmptiesTheFarHeap) {
    spit(dir_ / "a.txt", "");
    // Takes all the free handles, so the open after the reset can succeed only if the reset closed
    // them.
    for (int i = 0; i < 15; ++i) ASSERT_FALSE(call_name(0x3D00, "A.TXT").carry());
    Regs r;
    r.bx = 0x1000;
    Regs first = call(0x4800, r);
    // Points INT 21h away from DOS. The calls after the reset work only if the reset puts the
    // vector back.
    machine_->set_vector(0x21, pc::FarPtr{0x1234, 0x5678});
    dos_->reset();
    EXPECT_FALSE(call_name(0x3D00, "A.TXT").carry());
    // The same segment as before the reset means that the first block was given up, since
    // otherwise the new one would lie behind it.
    EXPECT_EQ(call(0x4800, r).ax, first.ax);
}

}  // namespace
