// Files written whole: the part files that a killed process leaves behind
// go at the next save in their directory, and nothing else does.
#include "platform/host/whole_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/dos_board.h"

namespace {

namespace fs = std::filesystem;

// The id of a process that has ended (and been reaped).
pid_t ended_process() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(WholeFile, StalePartFilesGoOnlyWhenTheirWriterIsGone) {
    dos_board::TempDirectory temp("whole_file_test");
    const fs::path& dir = temp.path();
    const std::string dead = std::to_string(ended_process());
    const std::string self = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool goes;
    };
    const Case cases[] = {
        {".FREQTIDE.INI." + dead + "-1.part", true},
        {".SHOT.GIF." + dead + "-37.part", true},
        {".a.b-c." + dead + "-2.part", true},  // a name with dots and dashes of its own
        {".FREQTIDE.INI.1-1.part", false},     // a process that is there
        {".FREQTIDE.INI." + self + "-1.part", false},
        {".LOCKED.INI." + dead + "-1.part", false},  // its writer lives elsewhere: locked
        // Not of the pattern exactly.
        {"FREQTIDE.INI." + dead + "-1.part", false},
        {"." + dead + "-1.part", false},
        {".." + dead + "-1.part", false},
        {".X.0" + dead + "-1.part", false},
        {".X." + dead + "-01.part", false},
        {".X." + dead + "-.part", false},
        {".X.-1.part", false},
        {".X." + dead + ".part", false},
        {".X." + dead + "-1.part~", false},
        {".X." + dead + "-1.parts", false},
        {".X." + dead + "-1.PART", false},
        {".X." + dead + "-1x.part", false},
        {".X.12345678901-1.part", false},
    };
    for (const Case& c : cases) std::ofstream(dir / c.name) << "partial";
    // Of the pattern but no regular file: a directory, a link, a FIFO.
    const std::string odd[] = {".DIR." + dead + "-1.part", ".LINK." + dead + "-1.part",
                               ".FIFO." + dead + "-1.part"};
    fs::create_directory(dir / odd[0]);
    std::ofstream(dir / "target") << "target";
    fs::create_symlink(dir / "target", dir / odd[1]);
    ASSERT_EQ(::mkfifo((dir / odd[2]).c_str(), 0644), 0);
    int held = ::open((dir / (".LOCKED.INI." + dead + "-1.part")).c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    const int want = int(
        std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.goes; }));
    EXPECT_EQ(host::remove_stale_parts(dir_fd), want);
    ::close(dir_fd);
    ::close(held);
    for (const Case& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.goes) << c.name;
    for (const std::string& n : odd) EXPECT_TRUE(fs::exists(fs::symlink_status(dir / n))) << n;
    EXPECT_TRUE(fs::exists(dir / "target"));
}

// A file being written is locked and named for this process: another
// process's cleaning leaves it, and it takes its name whole.
TEST(WholeFile, AFileBeingWrittenIsNeverTakenForAStaleOne) {
    dos_board::TempDirectory temp("whole_file_busy");
    const fs::path& dir = temp.path();
    host::WholeFile file;
    ASSERT_EQ(file.begin(::open(dir.c_str(), O_PATH | O_DIRECTORY), "OUT.TXT", std::nullopt, false),
              0);
    ASSERT_EQ(::write(file.fd(), "whole", 5), 5);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int d = ::open(dir.c_str(), O_PATH | O_DIRECTORY);
        ::_exit(host::remove_stale_parts(d));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(file.finish(), 0);
    EXPECT_EQ(file.place("OUT.TXT", false), 0);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"OUT.TXT"});
}

}  // namespace
