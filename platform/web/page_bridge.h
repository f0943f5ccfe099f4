// The host side of a run in a page, as the machine sees it: keys from the
// canvas, the picture onto the canvas when it changed (the page draws it
// at the browser's next frame), and the idle call as the moment the
// program gives the browser its turn: one wake for each of the PC's
// events, none between them (the page never blocks; with the fast clock
// the program yields every frame).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/picture.h"
#include "platform/keyboard.h"
#include "platform/machine.h"
#include "platform/video_bios.h"

namespace web {

// The BIOS code of a key from the page (KeyboardEvent.key and modifiers),
// as the native window gives it: characters as typed, named keys as
// extended keys, Ctrl and a letter as the control character. 0: no key.
// `ctrl_break` is set for Ctrl-Break (Ctrl-Pause), `screenshot` for F12.
uint16_t page_key_code(const std::string& key, bool ctrl, bool shift, bool alt, bool* ctrl_break,
                       bool* screenshot);

class PageBridge : public pc::HostBridge {
  public:
    PageBridge(pc::Keyboard& keyboard, const pc::VideoBios& bios, bool draw,
               std::function<void()> screenshot);
    ~PageBridge() override;

    void poll(pc::Machine& m) override;
    void wait_until(pc::Machine& m, pc::Ticks until) override;
    bool wait_for_input(pc::Machine& m) override;
    // The picture is brought up to date before each sleep, so the host
    // need not be looked at between the PC's events: keys end a sleep by
    // themselves.
    pc::Ticks look_interval() const override { return kLongestSleep; }
    // The PC's events may be served a little late, several for one wake
    // of the page: each wake, and the canvas frame it brings, costs a
    // browser far more than a native wake and present. 75 ms gathers four
    // of the cards' blocks at 1024 points (about 12 wakes and frames a
    // second); the waterfall's cursor then moves four columns at a time.
    pc::Ticks event_slack() const override { return kEventSlack; }

    // Brings the picture (800 x 600, RGBA bytes) up to date with video
    // memory and the DAC; draws the rows that changed when `draw`.
    void refresh(pc::Machine& m);
    const host::Picture::Pixels& rgba() const { return picture_.pixels(); }

    // The bridge of the run in progress, or null.
    static PageBridge* current() { return current_; }
    pc::Machine* machine() { return machine_; }

  private:
    static constexpr pc::Ticks kLongestSleep = 100 * pc::kMillisecond;
    static constexpr pc::Ticks kEventSlack = 75 * pc::kMillisecond;
    bool take_keys();

    pc::Keyboard& keyboard_;
    const pc::VideoBios& bios_;
    bool draw_;
    std::function<void()> screenshot_;
    pc::Machine* machine_ = nullptr;
    bool fresh_input_ = false;
    bool unrefreshed_ = false;  // the program ran since the last refresh
    pc::Ticks next_refresh_ = 0;
    pc::Ticks next_yield_ = 0;
    host::Picture picture_{host::Picture::Order::Rgba};
    inline static PageBridge* current_ = nullptr;
};

}  // namespace web
