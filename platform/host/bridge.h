// The host side of a run as the machine sees it: pumps the window, the
// terminal and the break signals, refreshes the window about 60 times a
// second of host time, and sleeps for the idle call without spinning.
#pragma once

#include <cstdint>

#include "platform/host/terminal.h"
#include "platform/host/window.h"
#include "platform/keyboard.h"
#include "platform/machine.h"
#include "platform/video_bios.h"

namespace host {

class Bridge : public pc::HostBridge {
  public:
    // Any of `window` and `terminal` may be null (no such source). The
    // bridge tells the keyboard at once which host sources are open.
    Bridge(pc::Keyboard& keyboard, const pc::VideoBios& bios, Window* window, Terminal* terminal);

    void poll(pc::Machine& m) override;
    void wait_until(pc::Machine& m, pc::Ticks until) override;
    bool wait_for_input(pc::Machine& m) override;
    pc::Ticks look_interval() const override;
    pc::Ticks event_slack() const override;

    // The sound is made or read here, not heard from a device that keeps
    // its own pace: without a window, nothing outside the PC then shows
    // its progress as it goes, and the idle host may wake for its events
    // in batches.
    void set_sound_made_here(bool made_here) { sound_made_here_ = made_here; }

    // Whether any host source may still deliver keys.
    bool sources_open() const;

  private:
    // Waits at most `timeout` host nanoseconds (negative: without end) for
    // host input; true when some arrived (or a break).
    bool wait_input(pc::Ticks timeout);
    void update_sources();
    void refresh(pc::Machine& m, pc::Ticks now);

    pc::Keyboard& keyboard_;
    const pc::VideoBios& bios_;
    Window* window_;
    Terminal* terminal_;
    bool told_open_ = false;
    bool told_ = false;
    bool fresh_input_ = false;  // keys or a break arrived since the last wait
    bool force_ = true;         // look at the host at the next poll, however soon
    pc::Ticks next_pump_ = 0;
    pc::Ticks next_refresh_ = 0;
    pc::Ticks last_present_ = 0;  // the last refresh that showed a change
    pc::Ticks last_poll_ = 0;
    // The program has run since the window was last refreshed: its picture
    // may have changed.
    bool unrefreshed_ = true;
    bool sound_made_here_ = false;
};

}  // namespace host
