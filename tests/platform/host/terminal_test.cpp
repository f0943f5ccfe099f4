#include "platform/host/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/keyboard.h"

namespace {

using namespace pc::keys;

// Reads once and returns what came. An empty result means no key is ready at now_ms; whether the
// input has ended is a separate question, answered by open().
std::vector<uint16_t> keys_of(host::Terminal& t, int64_t now_ms, size_t room = 1000) {
    std::vector<uint16_t> out;
    t.read_keys(now_ms, room, [&](uint16_t k) { out.push_back(k); });
    return out;
}

TEST(HostTerminal, EachByteOfAPipeIsAKey) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    host::Terminal t(p[0]);
    EXPECT_TRUE(t.open());
    EXPECT_FALSE(t.is_tty());
    // The pipe is empty but its write end is open, so the read must return at once without a key
    // and without taking this for the end.
    EXPECT_TRUE(keys_of(t, 0).empty());

    std::string bytes = "aB?\r\n\n\x1b[A\x7f\t\x03";
    ASSERT_EQ(write(p[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    // Twelve bytes give eleven keys: the carriage return and the line feed after it make one
    // Enter, the second line feed makes another. The escape byte, '[' and 'A' stay three keys
    // because a pipe is not a terminal.
    std::vector<uint16_t> want = {for_char('a'), for_char('B'), for_char('?'), kEnter,
                                  kEnter,        kEscape,       for_char('['), for_char('A'),
                                  kBackspace,    kTab,          kCtrlC};
    EXPECT_EQ(keys_of(t, 1), want);
    EXPECT_TRUE(t.open());
    close(p[1]);
    // The end of a pipe shows in a read, so open() is checked after this call and not straight
    // after the close.
    EXPECT_TRUE(keys_of(t, 2).empty());
    EXPECT_FALSE(t.open());
    close(p[0]);
}

// Input that never ends (/dev/zero, a pipe kept full) is taken only as the
// key buffer has room; the rest stays where it is.
TEST(HostTerminal, TakesNoMoreKeysThanThereIsRoomFor) {
    int zero = open("/dev/zero", O_RDONLY);
    ASSERT_GE(zero, 0);
    host::Terminal endless(zero);
    for (size_t room : {size_t(15), size_t(1), size_t(0), size_t(15)})
        EXPECT_EQ(keys_of(endless, 0, room).size(), room);
    close(zero);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string bytes(1000, 'y');
    ASSERT_EQ(write(p[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    host::Terminal piped(p[0]);
    EXPECT_EQ(keys_of(piped, 0, 15).size(), 15u);
    // At most one buffer was read ahead: the pipe still holds the rest.
    int left = 0;
    ASSERT_EQ(ioctl(p[0], FIONREAD, &left), 0);
    // 15 keys were delivered and up to 64 more bytes may sit in the terminal's own buffer, so at
    // least 1000 - 15 - 64 = 921 must still be in the pipe.
    EXPECT_GE(left, 1000 - 15 - 64);
    size_t total = 15;
    while (total < 1000) {
        size_t got = keys_of(piped, 0, 15).size();
        // Without this stop a lost key would keep total below 1000 and the loop would never end.
        ASSERT_GT(got, 0u);
        total += got;
    }
    EXPECT_EQ(total, 1000u);
    close(p[1]);
    close(p[0]);
}

// What was read ahead of the keys taken (up to a buffer) is still keys
// when the input ends behind it: standard input stays open until the last
// byte is decoded and handed on.
TEST(HostTerminal, BytesReadAheadAreKeysAfterTheEnd) {
    for (size_t room : {size_t(15), size_t(1)}) {
        SCOPED_TRACE(room);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        const std::string bytes = std::string(40, 'p') + "GOUT\r";
        ASSERT_EQ(write(p[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(p[1]);
        host::Terminal t(p[0]);
        std::string got;
        for (int turn = 0; t.open() && turn < 1000; ++turn)
            for (uint16_t k : keys_of(t, turn, room)) got += char(k & 0xFF);
        EXPECT_EQ(got, bytes);
        EXPECT_FALSE(t.open());
        close(p[0]);
    }
}

TEST(HostTerminal, AbsentStandardInputIsUsedUp) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    close(p[1]);
    // The number in p[0] no longer names an open descriptor, as when a program is started with its
    // standard input closed. The constructor alone must notice, since nothing is read here.
    host::Terminal t(p[0]);
    EXPECT_FALSE(t.open());
}

class HostPty : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    }
    void TearDown() override {
        close(master_);
        close(slave_);
    }
    void type(const std::string& s) {
        ASSERT_EQ(write(master_, s.data(), s.size()), ssize_t(s.size()));
        usleep(20000);  // through the line discipline
    }
    int master_ = -1, slave_ = -1;
    struct termios before_;
};

TEST_F(HostPty, RawWhileOpenAndRestoredAfter) {
    {
        host::Terminal t(slave_);
        EXPECT_TRUE(t.is_tty());
        struct termios now;
        ASSERT_EQ(tcgetattr(slave_, &now), 0);
        // ICANON off delivers keys without waiting for Enter, and ECHO off keeps them from being
        // printed. ISIG must stay on so that Ctrl-C still raises SIGINT.
        EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_NE(now.c_lflag & ISIG, 0u);
        // Without line editing a key arrives without Enter.
        type("x");
        EXPECT_EQ(keys_of(t, 0), std::vector<uint16_t>{for_char('x')});
    }
    // The terminal's destructor ran at the closing brace above; it must have put the settings back
    // while the descriptor, which the fixture owns, stayed open.
    struct termios after;
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before_.c_cc[VMIN]);
}

TEST_F(HostPty, KeySequencesBecomeExtendedKeys) {
    host::Terminal t(slave_);
    struct Case {
        const char* typed;
        std::vector<uint16_t> keys;
    };
    const Case cases[] = {
        {"\x1b[A\x1b[B\x1b[C\x1b[D", {kUp, kDown, kRight, kLeft}},
        {"\x1bOA", {kUp}},
        {"\x1bOP\x1bOS", {kF1, uint16_t(kF1 + 0x0300)}},
        {"\x1b[15~\x1b[21~", {uint16_t(kF1 + 0x0400), uint16_t(kF1 + 0x0900)}},
        {"\x1b[[A", {kF1}},
        // The IBM scan codes of the cursor block and Shift-Tab.
        {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {0x4700, 0x4F00, 0x4700, 0x4F00}},
        {"\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {0x4900, 0x5100, 0x5200, 0x5300}},
        {"\x1b[Z", {0x0F00}},
        {"q\r", {for_char('q'), kEnter}},
        {"\x7f", {kBackspace}},
    };
    int64_t now = 1000;
    for (const Case& c : cases) {
        type(c.typed);
        EXPECT_EQ(keys_of(t, now), c.keys) << c.typed + 1;
        now += 1000;
    }
}

TEST_F(HostPty, LoneEscapeWaitsForTheRestOfASequence) {
    host::Terminal t(slave_);
    type("\x1b");
    // An escape byte alone may be the start of an arrow key, so it is kept back and holding()
    // tells the caller that a key may still be due.
    EXPECT_TRUE(keys_of(t, 100).empty());
    EXPECT_TRUE(t.holding());
    // The rest comes soon: one key.
    type("[B");
    EXPECT_EQ(keys_of(t, 110), std::vector<uint16_t>{kDown});
    // Nothing follows: Escape, once the pause is over.
    type("\x1b");
    EXPECT_TRUE(keys_of(t, 200).empty());
    // 60 ms after the escape byte was read the wait is over, while the 10 ms above still joined
    // the two parts into one key. No new byte arrives, so the caller has to read again for the
    // Escape to come out.
    EXPECT_EQ(keys_of(t, 260), std::vector<uint16_t>{kEscape});
    EXPECT_FALSE(t.holding());
}

TEST(HostSignals, InterruptsAreBreaks) {
    host::install_break_signals();
    host::take_break_signals();
    raise(SIGINT);
    raise(SIGINT);
    EXPECT_EQ(host::take_break_signals(), 2);
    EXPECT_EQ(host::take_break_signals(), 0);
    signal(SIGINT, SIG_DFL);
}

// A call of the host's that the signals do not cut short.
void held_for_seconds(int seconds) {
    struct timespec ts;
    ts.tv_sec = seconds;
    ts.tv_nsec = 0;
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// SIGTERM and SIGHUP end the process on the signal itself: at the
// program's next platform call, or from the watchdog when the program's
// thread is held in a call of the host's.
TEST(HostSignals, TerminateAndHangUpEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int sig : {SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                host::install_break_signals();
                raise(sig);
                host::end_if_asked();
                _exit(0);
            },
            ::testing::KilledBySignal(sig), "")
            << sig;
        EXPECT_EXIT(
            {
                host::install_break_signals();
                raise(sig);
                held_for_seconds(30);
                _exit(0);
            },
            ::testing::KilledBySignal(sig), "")
            << sig;
    }
}

}  // namespace
