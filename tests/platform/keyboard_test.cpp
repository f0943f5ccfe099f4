// The BIOS keyboard: the key script, its timing on the virtual clock, host
// keys behind the script, the closed keyboard and INT 16h.
#include "platform/keyboard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dos/dosrt.h"
#include "platform/dos.h"
#include "platform/host/machine_builder.h"
#include "platform/machine.h"
#include "platform/pic8259.h"

namespace {

using pc::ScriptKey;
namespace keys = pc::keys;

TEST(KeyScript, ParsesKeysNamesWaitsAndBraces) {
    struct Case {
        const char* script;
        std::vector<ScriptKey> keys;
    };
    const Case cases[] = {
        {"", {}},
        {"aZ", {{0x1E61, 0}, {0x2C5A, 0}}},
        {"{Enter}{Esc}{Space}{Backspace}{Tab}",
         {{keys::kEnter, 0},
          {keys::kEscape, 0},
          {keys::kSpace, 0},
          {keys::kBackspace, 0},
          {keys::kTab, 0}}},
        {"{Up}{Down}{Left}{Right}", {{0x4800, 0}, {0x5000, 0}, {0x4B00, 0}, {0x4D00, 0}}},
        {"{F1}{F10}{Ctrl-C}", {{0x3B00, 0}, {0x4400, 0}, {0x2E03, 0}}},
        {"{enter}{ESC}{f2}", {{keys::kEnter, 0}, {keys::kEscape, 0}, {0x3C00, 0}}},
        {"{{}}", {{0x1A7B, 0}, {0x1B7D, 0}}},
        {"{wait 3000}Gs{Enter}{wait 100}q",
         {{0x2247, 3000}, {0x1F73, 0}, {keys::kEnter, 0}, {0x1071, 100}}},
        {"{wait 10}{wait  20}x", {{0x2D78, 30}}},
        {"a{wait 500}", {{0x1E61, 0}, {0, 500}}},  // a pause that keeps the keyboard open
        {"{wait 0}b", {{0x3062, 0}}},
        {" ", {{keys::kSpace, 0}}},
        // Host steps: no key, a wait of their own.
        {"{shot}{SHOT}", {{0, 0, ScriptKey::Kind::Shot}, {0, 0, ScriptKey::Kind::Shot}}},
        {"{wait 200}{eof}{shot}q",
         {{0, 200, ScriptKey::Kind::EndOfInput}, {0, 0, ScriptKey::Kind::Shot}, {0x1071, 0}}},
    };
    for (const Case& c : cases) {
        std::string error;
        auto got = pc::parse_key_script(c.script, &error);
        ASSERT_TRUE(got.has_value()) << c.script << ": " << error;
        EXPECT_EQ(*got, c.keys) << c.script;
    }
}

TEST(KeyScript, RefusesMalformedScriptsNamingTheFault) {
    struct Case {
        const char* script;
        const char* message_part;
    };
    const Case cases[] = {
        {"ab{Foo}", "unknown key {Foo} at character 3"},
        {"{}", "unknown key {}"},
        {"{F11}", "unknown key {F11}"},
        {"x{Enter", "'{' at character 2 is not closed"},
        {"{Enter{Esc}", "'{' at character 1 is not closed"},
        {"{wait}", "bad wait {wait}"},
        {"{wait x}", "bad wait {wait x}"},
        {"{wait 12ms}", "bad wait {wait 12ms}"},
        {"{wait -5}", "bad wait"},
        {"{wait 99999999999}", "bad wait"},
        {"{wait 4294967295}{wait 1}a", "add up to more than"},
        {"a}b", "lone '}' at character 2"},
        {"line\n", "character \\x0A at character 5"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(pc::parse_key_script(c.script, &error).has_value()) << c.script;
        EXPECT_NE(error.find(c.message_part), std::string::npos) << c.script << " gave: " << error;
    }
}

TEST(KeyCodes, CharactersComeWithTheirUsScanCodes) {
    struct Case {
        char c;
        uint16_t code;
    };
    const Case cases[] = {
        {'q', 0x1071},          {'Q', 0x1051},           {'1', 0x0231},
        {'!', 0x0221},          {'0', 0x0B30},           {'.', 0x342E},
        {'>', 0x343E},          {'\\', 0x2B5C},          {':', 0x273A},
        {'?', 0x353F},          {'/', 0x352F},           {'[', 0x1A5B},
        {'}', 0x1B7D},          {'`', 0x2960},           {' ', 0x3920},
        {'\r', keys::kEnter},   {'\x1b', keys::kEscape}, {'\b', keys::kBackspace},
        {'\x03', keys::kCtrlC}, {'\x7f', 0x007F},
    };
    for (const Case& c : cases) EXPECT_EQ(keys::for_char(c.c), c.code) << int(c.c);
}

class KeyboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The keyboard, DOS and the 8259 pair; no timer to wake an idle CPU.
        host::MachineSpec spec;
        spec.chips =
            host::Chips::only({&host::Chips::pic, &host::Chips::keyboard, &host::Chips::dos});
        board_ = host::build_machine(spec, nullptr);
        machine_ = board_->machine.get();
        kbd_ = board_->keyboard;
        dos_ = board_->dos;
    }
    void script(const char* text) {
        std::string error;
        auto s = pc::parse_key_script(text, &error);
        ASSERT_TRUE(s) << error;
        kbd_->set_script(*s);
    }
    // The virtual clock in milliseconds, read as a platform call.
    uint32_t clock_ms() {
        machine_->sync(0);
        return uint32_t(machine_->now() / pc::kMillisecond);
    }
    // A key read the way the program reads one, with the clock at that moment.
    std::pair<int, uint32_t> getch_at() {
        int c = dosrt::getch();
        return {c, clock_ms()};
    }
    pc::Regs int16(uint16_t ax) {
        pc::Regs r;
        r.ax = ax;
        machine_->software_interrupt(0x16, r);
        return r;
    }

    std::unique_ptr<host::MachineSetup> board_;
    pc::Machine* machine_ = nullptr;
    pc::Keyboard* kbd_ = nullptr;
    pc::Dos* dos_ = nullptr;
};

TEST_F(KeyboardTest, WaitsCountFromThePreviousKeyRead) {
    script("{wait 3000}a{wait 100}b{wait 100}c{wait 50}d");
    EXPECT_FALSE(dosrt::kbhit());
    // The fast clock's idle call jumps straight to the key's time.
    EXPECT_EQ(getch_at(), std::make_pair(int('a'), 3000u));
    EXPECT_FALSE(dosrt::kbhit());
    EXPECT_EQ(getch_at(), std::make_pair(int('b'), 3100u));
    // The program is busy for 500 ms: c has been waiting since 3200.
    dosrt::delay_us(500000);
    EXPECT_TRUE(dosrt::kbhit());
    EXPECT_EQ(getch_at(), std::make_pair(int('c'), 3600u));
    // d comes 50 ms after c was read, not after c was released.
    EXPECT_EQ(getch_at(), std::make_pair(int('d'), 3650u));
    EXPECT_EQ(getch_at(), std::make_pair(27, 3650u));  // closed
}

TEST_F(KeyboardTest, IdleWakesForTheNextScriptKeyButNotForAKeyAlreadyThere) {
    script("{wait 40}a{wait 10}b");
    machine_->scheduler().at(1000 * pc::kMillisecond, [] {});
    dosrt::idle();
    EXPECT_EQ(clock_ms(), 40u);
    dosrt::idle();  // a waits to be read; the next thing due is the event
    EXPECT_EQ(clock_ms(), 1000u);
}

TEST_F(KeyboardTest, ScriptKeysComeBeforeHostKeys) {
    kbd_->set_host_sources_open(true);
    script("{wait 100}ab");
    kbd_->push_key(keys::for_char('x'));
    kbd_->push_key(keys::kDown);
    EXPECT_EQ(dosrt::getch(), 'a');
    EXPECT_EQ(dosrt::getch(), 'b');
    EXPECT_EQ(dosrt::getch(), 'x');
    EXPECT_EQ(dosrt::getch(), 0);
    EXPECT_EQ(dosrt::getch(), 0x50);
    EXPECT_FALSE(dosrt::kbhit());
    EXPECT_FALSE(kbd_->closed());
    // The host's sources end: the keyboard closes.
    kbd_->set_host_sources_open(false);
    EXPECT_TRUE(kbd_->closed());
    EXPECT_TRUE(dosrt::kbhit());
    EXPECT_EQ(dosrt::getch(), 27);
    EXPECT_EQ(dosrt::getch(), 27);
}

// The BIOS buffer holds 15 host keys; one more is refused, and reading one
// makes room again.
TEST_F(KeyboardTest, BufferHoldsFifteenHostKeys) {
    kbd_->set_host_sources_open(true);
    for (char c = 'a'; c < 'a' + 15; ++c) EXPECT_TRUE(kbd_->push_key(keys::for_char(c))) << c;
    EXPECT_EQ(kbd_->room(), 0u);
    EXPECT_FALSE(kbd_->push_key(keys::for_char('z')));
    EXPECT_EQ(dosrt::getch(), 'a');
    EXPECT_EQ(kbd_->room(), 1u);
    EXPECT_TRUE(kbd_->push_key(keys::for_char('z')));
    for (char c = 'b'; c < 'a' + 15; ++c) EXPECT_EQ(dosrt::getch(), c);
    EXPECT_EQ(dosrt::getch(), 'z');
    EXPECT_FALSE(dosrt::kbhit());
}

TEST_F(KeyboardTest, ClosedKeyboardAnswersEscapeAndAlwaysHasAKey) {
    EXPECT_TRUE(kbd_->closed());
    for (int i = 0; i < 3; ++i) {
        pc::Regs peek = int16(0x0100);
        EXPECT_FALSE(peek.flags & pc::kFlagZero);
        EXPECT_EQ(peek.ax, keys::kEscape);
        EXPECT_EQ(int16(0x0000).ax, keys::kEscape);
    }
    // Keys the host pushed still come first.
    kbd_->push_key(keys::for_char('p'));
    EXPECT_FALSE(kbd_->closed());
    EXPECT_EQ(int16(0x1000).ax, 0x1970);
    EXPECT_EQ(int16(0x1000).ax, keys::kEscape);
}

TEST_F(KeyboardTest, ShotIsTakenWhenTheProgramNextLooksAtTheKeyboard) {
    std::vector<uint32_t> shots;
    kbd_->set_script_hooks(
        {[&] { shots.push_back(uint32_t(machine_->now() / pc::kMillisecond)); }, nullptr, nullptr});
    script("a{shot}b{wait 300}{shot}{shot}c");
    EXPECT_EQ(getch_at(), std::make_pair(int('a'), 0u));
    EXPECT_TRUE(shots.empty());  // the program has not looked again yet
    dosrt::delay_us(20000);
    EXPECT_TRUE(dosrt::kbhit());  // the look that takes it; b is next
    EXPECT_EQ(shots, (std::vector<uint32_t>{20}));
    EXPECT_EQ(getch_at(), std::make_pair(int('b'), 20u));
    // The wait counts from b; the two shots follow one another at once.
    EXPECT_EQ(getch_at(), std::make_pair(int('c'), 320u));
    EXPECT_EQ(shots, (std::vector<uint32_t>{20, 320, 320}));
    EXPECT_EQ(getch_at(), std::make_pair(27, 320u));
}

TEST_F(KeyboardTest, EndOfInputHoldsTheScriptUntilTheInputHasEndedAndSettled) {
    bool ended = false;
    machine_->scheduler().at(700 * pc::kMillisecond, [&] { ended = true; });
    // What keeps the clock going, as a card's blocks do.
    for (int t = 50; t <= 2000; t += 50) machine_->scheduler().at(t * pc::kMillisecond, [] {});
    kbd_->set_script_hooks({nullptr, [&] { return ended; }, [] { return true; }});
    script("{eof}q");
    EXPECT_FALSE(dosrt::kbhit());
    // Seen at its end at the first look after 700 ms, released 250 ms on.
    EXPECT_EQ(getch_at(), std::make_pair(int('q'), 700u + pc::kEndOfInputSettleMs));
}

// The input never reaches its end while no card takes sound: {eof} goes on
// when the program waits for a key then (a prompt, a freeze), or when no
// card has taken sound for a while of the program's waits (a wait that may
// end by itself, as a message shown for a few seconds does, takes no key).
TEST_F(KeyboardTest, EndOfInputGoesOnWhenTheProgramWaitsForAKeyThatNoSoundBrings) {
    struct Case {
        const char* what;
        uint32_t heard_until_ms;  // the card takes sound until then
        bool reads;               // a read that waits for a key, or looks and idles
        uint32_t released_ms;
    };
    const uint32_t settle = pc::kEndOfInputSettleMs;
    const Case cases[] = {
        {"a key read, no sound taken", 0, true, settle},
        {"a key read, sound taken until 400 ms", 400, true, 400 + settle},
        {"looks and idle calls, sound taken until 400 ms", 400, false,
         400 + pc::kUnheardInputMs + settle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // What keeps the clock going, as the timer does.
        for (int t = 50; t <= 20000; t += 50) machine_->scheduler().at(t * pc::kMillisecond, [] {});
        kbd_->set_script_hooks(
            {nullptr, [] { return false; },
             [this, &c] { return machine_->now() < c.heard_until_ms * pc::kMillisecond; }});
        // Open host sources and no host: a wait that nothing can end is a
        // fault, not a hang.
        kbd_->set_host_sources_open(true);
        script("{eof}q");
        if (c.reads) {
            EXPECT_EQ(getch_at(), std::make_pair(int('q'), c.released_ms));
        } else {
            while (!dosrt::kbhit()) dosrt::idle();
            EXPECT_EQ(getch_at(), std::make_pair(int('q'), c.released_ms));
        }
    }
}

// With the fast clock a key read that only the host can end (the script
// done, the host's sources open) waits for host input with the clock
// standing, instead of running the PC on from event to event.
TEST_F(KeyboardTest, AKeyReadThatOnlyTheHostCanEndStandsTheFastClock) {
    struct OneKeyHost : pc::HostBridge {
        pc::Keyboard* keyboard;
        int waits = 0;
        void poll(pc::Machine&) override {}
        void wait_until(pc::Machine&, pc::Ticks) override {}
        bool wait_for_input(pc::Machine&) override {
            ++waits;
            keyboard->push_key(keys::for_char('k'));
            return true;
        }
    } host;
    host.keyboard = kbd_;
    for (int t = 50; t <= 20000; t += 50) machine_->scheduler().at(t * pc::kMillisecond, [] {});
    machine_->attach_host(&host);
    kbd_->set_host_sources_open(true);
    script("{wait 100}a");
    EXPECT_EQ(getch_at(), std::make_pair(int('a'), 100u));
    EXPECT_EQ(host.waits, 0);
    EXPECT_EQ(getch_at(), std::make_pair(int('k'), 100u));
    EXPECT_EQ(host.waits, 1);
    // While the program only looks and idles, the PC runs on.
    EXPECT_FALSE(dosrt::kbhit());
    dosrt::idle();
    EXPECT_EQ(clock_ms(), 150u);
    machine_->attach_host(nullptr);
}

TEST_F(KeyboardTest, TrailingWaitHoldsTheKeyboardOpen) {
    script("q{wait 5000}");
    EXPECT_EQ(getch_at(), std::make_pair(int('q'), 0u));
    EXPECT_FALSE(kbd_->closed());
    EXPECT_FALSE(dosrt::kbhit());
    EXPECT_EQ(getch_at(), std::make_pair(27, 5000u));
}

TEST_F(KeyboardTest, Int16PeekShowsTheKeyWithoutTakingIt) {
    kbd_->set_host_sources_open(true);
    EXPECT_TRUE(int16(0x0100).flags & pc::kFlagZero);
    kbd_->push_key(keys::kF1);
    pc::Regs peek = int16(0x1100);
    EXPECT_FALSE(peek.flags & pc::kFlagZero);
    EXPECT_EQ(peek.ax, keys::kF1);
    EXPECT_EQ(int16(0x0000).ax, keys::kF1);
    EXPECT_TRUE(int16(0x0100).flags & pc::kFlagZero);
    pc::Regs shift;
    shift.ax = 0x02FF;
    machine_->software_interrupt(0x16, shift);
    EXPECT_EQ(shift.al(), 0);
}

TEST_F(KeyboardTest, WaitingForAKeyThatCannotComeIsAFault) {
    kbd_->set_host_sources_open(true);
    EXPECT_THROW(dosrt::getch(), pc::MachineFault);
    EXPECT_THROW(int16(0x0000), pc::MachineFault);
}

TEST_F(KeyboardTest, CtrlBreakIsTakenOnce) {
    EXPECT_FALSE(kbd_->take_ctrl_break());
    kbd_->ctrl_break();
    EXPECT_TRUE(kbd_->ctrl_break_pending());
    EXPECT_TRUE(kbd_->take_ctrl_break());
    EXPECT_FALSE(kbd_->take_ctrl_break());
}

TEST_F(KeyboardTest, ResetStartsTheScriptAgain) {
    script("{wait 10}ab");
    EXPECT_EQ(dosrt::getch(), 'a');
    kbd_->push_key(keys::kEnter);
    kbd_->ctrl_break();
    kbd_->reset();
    EXPECT_FALSE(kbd_->ctrl_break_pending());
    uint32_t now = clock_ms();
    EXPECT_EQ(getch_at(), std::make_pair(int('a'), now + 10));
    EXPECT_EQ(dosrt::getch(), 'b');
    EXPECT_EQ(dosrt::getch(), 27);  // the pushed Enter went with the reset
}

}  // namespace
