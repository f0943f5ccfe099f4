// The window on SDL's dummy video driver: no display is needed.
#include "platform/host/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "dos/pc.h"
#include "platform/host/bridge.h"
#include "platform/host/machine_builder.h"

namespace {

using namespace pc::keys;

// Checks that the six-bit range fills the eight-bit one. 63 must give 255, where a shift by two
// would stop at 252, and 32 gives 130 because 32 * 255 / 63 is 129.5. The loop allows a difference
// of 1, so it does not fix the rounding.
TEST(HostWindow, DacComponentsToEightBits) {
    EXPECT_EQ(host::dac_to_8bit(0), 0);
    EXPECT_EQ(host::dac_to_8bit(63), 255);
    EXPECT_EQ(host::dac_to_8bit(32), 130);
    for (int v = 0; v < 64; ++v) EXPECT_NEAR(host::dac_to_8bit(uint8_t(v)), v * 255.0 / 63, 1.0);
}

TEST(HostWindow, KeyPressesAsBiosCodes) {
    struct Case {
        SDL_Keycode key;
        uint16_t mod;
        uint16_t code;
    };
    // A BIOS code has the scan code in the high byte and the character in the low one: Ctrl-A is
    // 1E01h, and F10, which has no character, is 4400h. A code of 0 means that the press gives no
    // key; for a and Space this keeps them from arriving twice, once as a press and once as text.
    const Case cases[] = {
        {SDLK_RETURN, 0, kEnter},
        {SDLK_KP_ENTER, 0, kEnter},
        {SDLK_ESCAPE, 0, kEscape},
        {SDLK_BACKSPACE, 0, kBackspace},
        {SDLK_TAB, 0, kTab},
        {SDLK_UP, 0, kUp},
        {SDLK_DOWN, 0, kDown},
        {SDLK_LEFT, 0, kLeft},
        {SDLK_RIGHT, 0, kRight},
        {SDLK_F1, 0, kF1},
        {SDLK_F10, 0, 0x4400},
        {SDLK_c, KMOD_LCTRL, kCtrlC},
        // The IBM scan codes of the cursor block and Shift-Tab.
        {SDLK_HOME, 0, 0x4700},
        {SDLK_END, 0, 0x4F00},
        {SDLK_PAGEUP, 0, 0x4900},
        {SDLK_PAGEDOWN, 0, 0x5100},
        {SDLK_INSERT, 0, 0x5200},
        {SDLK_DELETE, 0, 0x5300},
        {SDLK_TAB, KMOD_LSHIFT, 0x0F00},
        {SDLK_TAB, KMOD_LCTRL, kTab},
        {SDLK_F5, KMOD_LCTRL, 0x3F00},
        {SDLK_a, KMOD_RCTRL, 0x1E01},
        // Typed characters come through text input.
        {SDLK_a, 0, 0},
        {SDLK_SPACE, 0, 0},
        {SDLK_F11, 0, 0},
    };
    for (const Case& c : cases) {
        // Starts as true so that key_code has to clear it; a flag left untouched would fail the
        // check below.
        bool brk = true;
        EXPECT_EQ(host::Window::key_code(c.key, c.mod, &brk), c.code) << SDL_GetKeyName(c.key);
        EXPECT_FALSE(brk);
    }
    // Ctrl-Pause gives no key code, only the break flag. Pause alone gives neither, and since the
    // flag is still true from the call before, that call has to clear it.
    bool brk = false;
    EXPECT_EQ(host::Window::key_code(SDLK_PAUSE, KMOD_LCTRL, &brk), 0);
    EXPECT_TRUE(brk);
    EXPECT_EQ(host::Window::key_code(SDLK_PAUSE, 0, &brk), 0);
    EXPECT_FALSE(brk);
}

// Each test gets a new machine and a window on SDL's dummy driver, opened through the same call as
// a real one.
class HostWindowDummy : public testing::Test {
  protected:
    void SetUp() override {
        // SDL picks its driver when video starts, so this has to come before the window is opened.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setup_ = host::build_machine(host::MachineSpec{}, nullptr);
        std::string err;
        window_ = host::Window::open(false, host::ScaleMode::Integer, "freqtide", &err);
        ASSERT_TRUE(window_) << err;
    }
    void TearDown() override {
        // The window goes before SDL_Quit, because SDL has to be running still when its objects
        // are destroyed.
        window_.reset();
        setup_.reset();
        SDL_Quit();
    }
    // Sets a mode through VESA function 4F02h and checks for 004Fh, the answer for a call that is
    // supported and succeeded. A failed ASSERT leaves only this helper; the test goes on with the
    // failure recorded.
    void set_mode(uint16_t mode) {
        pc::Regs r;
        r.ax = 0x4F02;
        r.bx = mode;
        pc::int86(0x10, r);
        ASSERT_EQ(r.ax, 0x004F);
    }
    // Sets one DAC register through the BIOS; the components are six-bit, 0 to 63.
    void set_dac(uint8_t index, uint8_t red, uint8_t green, uint8_t blue) {
        pc::Regs r;
        r.ax = 0x1010;
        r.bx = index;
        r.set_dh(red);
        r.set_ch(green);
        r.set_cl(blue);
        pc::int86(0x10, r);
    }
    void refresh() { window_->refresh(*setup_->machine, *setup_->video); }

    std::unique_ptr<host::MachineSetup> setup_;
    std::unique_ptr<host::Window> window_;
};

TEST_F(HostWindowDummy, ShowsTheScreenThroughTheDacAndConvertsOnlyChanges) {
    set_mode(0x103);
    set_dac(7, 63, 32, 1);
    uint8_t* vram = setup_->machine->video_memory();
    // The first and the last pixel of the screen, so that an error in the row length or the row
    // count shows.
    vram[0] = 7;
    vram[599 * 800 + 799] = 7;
    refresh();
    EXPECT_EQ(window_->rows_converted(), 600);
    // A reference to the window's own pixels: the checks after later refreshes read through it
    // without fetching it again.
    const auto& px = window_->pixels();
    // Opaque alpha, then red 63 as FF, green 32 as 82 and blue 1 as 04.
    EXPECT_EQ(px[0], 0xFFFF8204u);
    EXPECT_EQ(px[599 * 800 + 799], 0xFFFF8204u);
    const uint8_t* dac = setup_->video->dac();
    // The test did not draw this pixel, so its expected colour is worked out from whatever index
    // it holds.
    uint8_t c = vram[1];
    EXPECT_EQ(px[1], 0xFF000000u | uint32_t(host::dac_to_8bit(dac[3 * c])) << 16 |
                         uint32_t(host::dac_to_8bit(dac[3 * c + 1])) << 8 |
                         host::dac_to_8bit(dac[3 * c + 2]));

    // With neither video memory nor DAC changed, a refresh converts no row at all.
    refresh();
    EXPECT_EQ(window_->rows_converted(), 0);
    // One pixel in each of two neighbouring rows: the count is of rows, not of pixels.
    vram[300 * 800 + 5] = 7;
    vram[301 * 800 + 5] = 7;
    refresh();
    EXPECT_EQ(window_->rows_converted(), 2);
    EXPECT_EQ(px[300 * 800 + 5], 0xFFFF8204u);
    // A new palette shows on every row.
    set_dac(7, 0, 0, 63);
    // Video memory is the same as before, but every row is converted again, including rows that do
    // not use colour 7.
    refresh();
    EXPECT_EQ(window_->rows_converted(), 600);
    EXPECT_EQ(px[0], 0xFF0000FFu);
    // Text mode: a black window; the terminal has the text.
    set_mode(0x03);
    refresh();
    EXPECT_EQ(px[0], 0xFF000000u);
    EXPECT_EQ(px[599 * 800 + 799], 0xFF000000u);
}

// What the program drew before the PC goes idle is in the window when the
// idle's wait begins, not a frame's tick later: the refresh just before
// (at the program's last poll) does not hold it back.
TEST_F(HostWindowDummy, WhatTheProgramDrewShowsWhenThePcGoesIdle) {
    set_mode(0x103);
    set_dac(7, 63, 32, 1);
    // The bridge takes a plain pointer to the window. As a local it is gone before TearDown
    // destroys the window.
    host::Bridge bridge(*setup_->keyboard, *setup_->video, window_.get(), nullptr);
    pc::Machine& m = *setup_->machine;
    bridge.poll(m);  // the first refresh
    const auto& px = window_->pixels();
    for (int column = 0; column < 3; ++column) {
        // Drawn a little after the last refresh, well within a frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        setup_->machine->video_memory()[300 * 800 + 100 + column] = 7;
        // The deadline is the present moment, so there is nothing left to wait for; the new pixel
        // has to be shown all the same. Each pass draws in another column, so an earlier pass
        // cannot satisfy the check.
        bridge.wait_until(m, m.host_elapsed());
        EXPECT_EQ(px[300 * 800 + 100 + column], 0xFFFF8204u) << "column " << column;
    }
}

// Each refresh finds the changed stretch of a row a word at a time; after
// every refresh of a table of changes (single pixels at both ends of a row
// and around word boundaries, stretches of several lengths) the window
// is the whole screen through the DAC, as a full conversion would give.
TEST_F(HostWindowDummy, ChangedStretchesLeaveTheWholeScreenConverted) {
    set_mode(0x103);
    for (int i = 0; i < 256; ++i)
        set_dac(uint8_t(i), uint8_t(i & 63), uint8_t((i * 3) & 63), uint8_t(63 - (i & 63)));
    uint8_t* vram = setup_->machine->video_memory();
    // This refresh converts the whole screen, so that the ones in the loop start from a correct
    // window and have only the changes to find.
    refresh();
    const uint8_t* dac = setup_->video->dac();
    // Works out a pixel straight from the DAC, without the window's own search for changes, as the
    // value to compare with.
    auto converted = [&](uint8_t c) {
        return 0xFF000000u | uint32_t(host::dac_to_8bit(dac[3 * c])) << 16 |
               uint32_t(host::dac_to_8bit(dac[3 * c + 1])) << 8 | host::dac_to_8bit(dac[3 * c + 2]);
    };
    std::vector<std::pair<int, int>> stretches;  // first and last column
    // Columns 7 and 8, 15 and 16, and 791 and 792 lie on either side of an eight-byte boundary;
    // 792 to 799 are the last eight bytes of a row.
    for (int x : {0, 1, 6, 7, 8, 9, 15, 16, 17, 399, 400, 783, 784, 790, 791, 792, 793, 798, 799})
        stretches.push_back({x, x});
    for (auto s : {std::pair{0, 799}, {3, 12}, {7, 8}, {8, 15}, {100, 700}, {790, 799}, {0, 9}})
        stretches.push_back(s);
    uint8_t colour = 1;
    int row = 0;
    for (auto [x0, x1] : stretches) {
        // Three rows are changed for each stretch, 37 apart and wrapping at 600: 0, 37 and 74,
        // then 111 and so on. No row comes up twice in the 78 steps.
        for (int rows = 0; rows < 3; ++rows, row = (row + 37) % 600) {
            for (int x = x0; x <= x1; ++x)
                vram[row * 800 + x] = uint8_t(vram[row * 800 + x] + colour);
            // Varies the amount added from row to row: 1, 8, 43, then 218, wrapping at 256.
            colour = uint8_t(colour * 5 + 3);
        }
        refresh();
        const auto& px = window_->pixels();
        // All 480,000 pixels are compared, not just the stretch, so a pixel left stale or one
        // overwritten outside the stretch is found too.
        for (int y = 0; y < 600; ++y)
            for (int x = 0; x < 800; ++x)
                ASSERT_EQ(px[size_t(y) * 800 + x], converted(vram[y * 800 + x]))
                    << "stretch " << x0 << ".." << x1 << ": pixel " << x << ", " << y;
    }
}

TEST_F(HostWindowDummy, TypedKeysReachTheKeyboardAndClosingIsABreak) {
    pc::Keyboard& kb = *setup_->keyboard;
    kb.set_host_sources_open(true);
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    // One text event may carry several characters; each has to become a key of its own.
    std::snprintf(e.text.text, sizeof e.text.text, "Gq?");
    SDL_PushEvent(&e);
    // SDL_Event is a union, so bytes of the old text would otherwise be read as fields of the key
    // event. SDL_PushEvent copies the event, so the variable can be used again at once.
    e = SDL_Event{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = SDLK_RETURN;
    SDL_PushEvent(&e);
    e.key.keysym.sym = SDLK_c;
    e.key.keysym.mod = KMOD_LCTRL;
    SDL_PushEvent(&e);
    // One call handles all three events, and the keys come out in the order in which they were
    // queued.
    window_->pump(kb);
    std::vector<uint16_t> got;
    while (kb.key_waiting()) got.push_back(kb.read_key());
    EXPECT_EQ(got,
              (std::vector<uint16_t>{for_char('G'), for_char('q'), for_char('?'), kEnter, kCtrlC}));
    // Ctrl-C arrives as an ordinary key; it does not raise the break that closing the window does.
    EXPECT_FALSE(kb.ctrl_break_pending());

    e = SDL_Event{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_CLOSE;
    SDL_PushEvent(&e);
    window_->pump(kb);
    EXPECT_TRUE(kb.ctrl_break_pending());
    EXPECT_FALSE(window_->is_open());
}

TEST_F(HostWindowDummy, F12TakesAHostScreenshotAndTheProgramNeverSeesIt) {
    pc::Keyboard& kb = *setup_->keyboard;
    kb.set_host_sources_open(true);
    int shots = 0;
    window_->on_screenshot_key([&] { ++shots; });
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = SDLK_F12;
    SDL_PushEvent(&e);
    e.key.repeat = 1;  // held down: still one picture
    SDL_PushEvent(&e);
    // The event is used again for F10, which must count as a fresh press and not as a repeat.
    e.key.repeat = 0;
    e.key.keysym.sym = SDLK_F10;
    SDL_PushEvent(&e);
    window_->pump(kb);
    EXPECT_EQ(shots, 1);
    // Stops the test if F10 is missing, so that read_key is not called with no key waiting.
    ASSERT_TRUE(kb.key_waiting());
    EXPECT_EQ(kb.read_key(), 0x4400);  // F10, the key after F12
    EXPECT_FALSE(kb.key_waiting());
}

TEST_F(HostWindowDummy, TitleAsSet) {
    EXPECT_EQ(window_->title(), "freqtide");
    window_->set_title("freqtide-sb (frozen)");
    EXPECT_EQ(window_->title(), "freqtide-sb (frozen)");
}

// The multiple is of 800 x 600 and both directions have to fit. An exact fit counts, so 1600 x
// 1200 gives 2, while one column less gives 1. For 2560 x 1400 the height decides: 1400 / 600 is
// 2.3, so 2. An area too small even for one, such as 640 x 480, still gives 1.
TEST(HostWindow, OpensAtTheLargestWholeMultipleThatFits) {
    struct Case {
        int usable_w, usable_h, multiple;
    };
    const Case cases[] = {
        {1024, 768, 1},  {1600, 1200, 2}, {1599, 1200, 1}, {1920, 1050, 1}, {2560, 1400, 2},
        {3840, 2160, 3}, {640, 480, 1},   {1700, 1300, 2}, {3200, 2400, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host::window_multiple(c.usable_w, c.usable_h), c.multiple)
            << c.usable_w << " x " << c.usable_h;
}

}  // namespace
