// The BIOS keyboard: the key buffer behind INT 16h, fed first by the key
// script of a run, then by keys the host pushes (window, terminal). When
// every source is used up the keyboard is closed and a key read gives
// Escape, so that an unattended run ends by itself.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/scheduler.h"

namespace pc {

// One step of a key script: a key (scan << 8 | character, as INT 16h
// returns it), held back until `wait_ms` milliseconds of the program's clock
// have passed since the previous key was read. A step with code 0 is a pause
// and no key: it is what a script that ends in {wait MS} leaves at its end,
// so that the keyboard stays open (without keys) until the pause is over.
// The other kinds are host steps that give no key: a screenshot ({shot}),
// taken when the program next looks at the keyboard, and a hold until the
// file input has been heard to its end ({eof}).
struct ScriptKey {
    enum class Kind : uint8_t { Key, Shot, EndOfInput };
    uint16_t code = 0;
    uint32_t wait_ms = 0;
    Kind kind = Kind::Key;
    bool operator==(const ScriptKey&) const = default;
};

// What the host does for the script's host steps.
struct ScriptHooks {
    std::function<void()> shot;
    // True once the input has been played to the card to its end.
    std::function<bool()> input_ended;
    // True while a card takes sound from the input (its recording runs).
    // Without it the card counts as always taking sound.
    std::function<bool()> input_heard;
};
// After the input has ended, {eof} holds on this long, so that the capture
// block that holds the end (1024 frames at 5000 Hz at most) is complete and
// on the screen.
constexpr uint32_t kEndOfInputSettleMs = 250;
// The input is never heard to its end when the program waits for a key
// while no card takes sound (a prompt, a freeze, a message before capture
// starts); {eof} then goes on as at the end. A wait that also ends by
// itself (a message shown for 3 s) takes no key, so it counts only once no
// card has taken sound for this long while the program waited.
constexpr uint32_t kUnheardInputMs = 5000;

// Parses the key script syntax of FREQTIDE_KEYS. On error returns nullopt
// and puts a message that names the fault in `error`. Key names are matched
// without regard to case ({enter} is {Enter}); consecutive waits add up.
std::optional<std::vector<ScriptKey>> parse_key_script(const std::string& text, std::string* error);

// BIOS key codes (scan << 8 | ascii) for the named keys.
namespace keys {
constexpr uint16_t kEnter = 0x1C0D, kEscape = 0x011B, kBackspace = 0x0E08, kTab = 0x0F09,
                   kSpace = 0x3920;
constexpr uint16_t kUp = 0x4800, kDown = 0x5000, kLeft = 0x4B00, kRight = 0x4D00;
constexpr uint16_t kHome = 0x4700, kEnd = 0x4F00, kPageUp = 0x4900, kPageDown = 0x5100,
                   kInsert = 0x5200, kDelete = 0x5300;
constexpr uint16_t kShiftTab = 0x0F00;  // the Tab key's scan code, no character
constexpr uint16_t kF1 = 0x3B00;        // F1..F10 are 0x3B00..0x4400
// F1..F10 by number (1..10): their scan codes follow each other.
constexpr uint16_t function_key(int n) {
    return uint16_t(kF1 + ((n - 1) << 8));
}
constexpr uint16_t kCtrlC = 0x2E03;
// The code of a plain character key as the BIOS delivers it (US layout;
// control characters as their Ctrl+letter keys). A character that no key
// produces comes with scan code 0.
uint16_t for_char(char c);
}  // namespace keys

class Keyboard : public Device {
  public:
    explicit Keyboard(Machine& m);
    ~Keyboard() override;
    const char* name() const override { return "keyboard"; }
    // Empties the buffer, drops a pending break and starts the script (which
    // is configuration and stays) again from its first key.
    void reset() override;

    void set_script(std::vector<ScriptKey> script);
    void set_script_hooks(ScriptHooks hooks) { hooks_ = std::move(hooks); }
    // The BIOS buffer holds this many keys from the host.
    static constexpr size_t kBufferKeys = 15;
    // A key from the host (window or terminal). Host keys queue behind the
    // script in the BIOS buffer; a key that finds it full is dropped (false),
    // so host sources take keys only as `room()` allows.
    bool push_key(uint16_t code);
    size_t room() const {
        return host_keys_.size() >= kBufferKeys ? 0 : kBufferKeys - host_keys_.size();
    }
    // Host input sources that may still deliver keys (window open, terminal
    // or standard input not at its end). With none left and the script done,
    // the keyboard is closed. Off until the host says otherwise.
    void set_host_sources_open(bool open);
    // Ctrl-Break: DOS runs INT 23h at the program's next DOS call.
    void ctrl_break();
    bool take_ctrl_break();  // for DOS: a break is pending (and is now taken)
    bool ctrl_break_pending() const { return break_pending_; }

    // INT 16h AH=01h: a key is waiting (closed keyboard: always).
    bool key_waiting();
    // The key INT 16h AH=01h would report (valid when key_waiting()).
    uint16_t peek_key();
    // INT 16h AH=00h: the next key; waits through the idle call. Throws
    // MachineFault when no source can ever deliver one (fast clock, no host,
    // nothing scheduled, host sources marked open).
    uint16_t read_key();
    bool closed() const;
    // No key is there and none can ever come: the fast clock has nothing
    // scheduled, no host is attached, the script holds nothing more, yet the
    // host sources are marked open. A wait now would never end.
    bool starved() const;
    // When the script will next release a key. An event waits on the
    // scheduler for that moment, so that the idle call wakes for it.
    std::optional<Ticks> next_script_time() const;

    // Held by a read that waits for a key (INT 16h AH=00h, DOS console
    // input) for as long as it waits.
    class KeyWait {
      public:
        explicit KeyWait(Keyboard& keyboard) : keyboard_(keyboard) { ++keyboard_.key_waits_; }
        ~KeyWait() { --keyboard_.key_waits_; }
        KeyWait(const KeyWait&) = delete;
        KeyWait& operator=(const KeyWait&) = delete;

      private:
        Keyboard& keyboard_;
    };
    // With the fast clock, only a host source can bring the next key: none
    // is there, the script holds nothing more, a host is attached and its
    // sources are open. A read that waits for a key then waits for host
    // input with the clock standing (Machine::wait_for_host_input): running
    // it on would spin the host for nothing.
    bool waits_on_host() const;

  private:
    // Where the script stands once pauses that are over are passed.
    struct Cursor {
        size_t index;
        Ticks last_read;
    };
    Cursor settled() const;
    void settle();
    // Whether {eof} has what it waits for (the input heard to its end, or
    // never to be heard).
    bool input_done(Ticks now);
    std::optional<uint16_t> available();
    void install();
    // Puts the wake-up event at the script's next release still to come.
    void schedule_release();

    std::vector<ScriptKey> script_;
    size_t script_pos_ = 0;
    // When the previous key was read (the power-on time before the first).
    Ticks last_read_ = 0;
    std::deque<uint16_t> host_keys_;
    bool host_open_ = false;
    bool break_pending_ = false;
    FarPtr int16_;
    Scheduler::EventId release_event_ = 0;
    ScriptHooks hooks_;
    // When the input was first seen at its end while {eof} held the script.
    std::optional<Ticks> input_ended_at_;
    // Since when {eof} has seen no card take sound.
    std::optional<Ticks> unheard_since_;
    int key_waits_ = 0;
};

}  // namespace pc
