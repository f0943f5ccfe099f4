#include "platform/web/page_bridge.h"

#include <emscripten.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/host/host_keys.h"
#include "platform/web/page.h"

namespace web {

namespace {

constexpr pc::Ticks kRefreshInterval = pc::kSecond / 60;
// A program that runs without idling (the fast clock) gives the browser
// its turn this often, so the page stays live and the canvas is drawn.
constexpr pc::Ticks kYieldInterval = pc::kSecond / 60;

// The page's names for the keys the PC knows by name (KeyboardEvent.key).
struct NamedKey {
    const char* name;
    host::HostKey key;
};

constexpr NamedKey kNamedKeys[] = {
    {"Enter", host::HostKey::Enter},         {"Escape", host::HostKey::Escape},
    {"Backspace", host::HostKey::Backspace}, {"Tab", host::HostKey::Tab},
    {"ArrowUp", host::HostKey::Up},          {"ArrowDown", host::HostKey::Down},
    {"ArrowLeft", host::HostKey::Left},      {"ArrowRight", host::HostKey::Right},
    {"Home", host::HostKey::Home},           {"End", host::HostKey::End},
    {"PageUp", host::HostKey::PageUp},       {"PageDown", host::HostKey::PageDown},
    {"Insert", host::HostKey::Insert},       {"Delete", host::HostKey::Delete},
    {"Pause", host::HostKey::Break},         {"Cancel", host::HostKey::Break},
};

}  // namespace

uint16_t page_key_code(const std::string& key, bool ctrl, bool shift, bool alt, bool* ctrl_break,
                       bool* screenshot) {
    *ctrl_break = false;
    *screenshot = false;
    if (key == "F12") {
        *screenshot = true;
        return 0;
    }
    const host::KeyModifiers mods{ctrl, shift, alt};
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9')
        return host::press_for(host::function_key(std::atoi(key.c_str() + 1)), mods).code;
    for (const NamedKey& k : kNamedKeys)
        if (key == k.name) {
            const host::KeyMeaning press = host::press_for(k.key, mods);
            *ctrl_break = press.ctrl_break;
            return press.code;
        }
    if (key.size() != 1) return 0;
    const unsigned char c = static_cast<unsigned char>(key[0]);
    // Ctrl and a letter: the control character (Ctrl-C is 3).
    if (ctrl && !alt) return host::control_letter_code(char(c));
    // Characters as typed; what is not plain ASCII has no key.
    if (c >= 32 && c < 127) return pc::keys::for_char(char(c));
    return 0;
}

PageBridge::PageBridge(pc::Keyboard& keyboard, const pc::VideoBios& bios, bool draw,
                       std::function<void()> screenshot)
    : keyboard_(keyboard), bios_(bios), draw_(draw), screenshot_(std::move(screenshot)) {
    // The canvas is a key source for as long as the page is there.
    keyboard_.set_host_sources_open(true);
    current_ = this;
}

PageBridge::~PageBridge() {
    if (current_ == this) current_ = nullptr;
}

bool PageBridge::take_keys() {
    bool delivered = false;
    if (take_page_break()) {
        keyboard_.ctrl_break();
        delivered = true;
    }
    PageKey k;
    // Keys stay with the page while the BIOS buffer is full.
    while (keyboard_.room() > 0 && take_page_key(&k)) {
        bool brk = false, shot = false;
        uint16_t code = page_key_code(k.key, k.ctrl, k.shift, k.alt, &brk, &shot);
        if (brk) {
            keyboard_.ctrl_break();
            delivered = true;
        } else if (shot) {
            if (screenshot_) screenshot_();
        } else if (code) {
            keyboard_.push_key(code);
            delivered = true;
        }
    }
    return delivered;
}

void PageBridge::poll(pc::Machine& m) {
    machine_ = &m;
    if (take_keys()) fresh_input_ = true;
    unrefreshed_ = true;
    pc::Ticks now = m.host_elapsed();
    if (now >= next_refresh_) {
        refresh(m);
        next_refresh_ = now + kRefreshInterval;
    }
    if (now >= next_yield_) {
        page_sleep(0);
        next_yield_ = m.host_elapsed() + kYieldInterval;
        if (take_keys()) fresh_input_ = true;
    }
}

void PageBridge::wait_until(pc::Machine& m, pc::Ticks until) {
    machine_ = &m;
    if (std::exchange(fresh_input_, false)) return;
    pc::Ticks ahead = until - m.host_elapsed();
    if (ahead <= 0) return;
    // What the program drew before it went idle is on the canvas for the
    // whole sleep.
    if (unrefreshed_) {
        refresh(m);
        ahead = until - m.host_elapsed();
        if (ahead <= 0) return;
    }
    page_sleep(double(ahead) / double(pc::kMillisecond));
    next_yield_ = m.host_elapsed() + kYieldInterval;
}

bool PageBridge::wait_for_input(pc::Machine& m) {
    machine_ = &m;
    if (std::exchange(fresh_input_, false)) return true;
    refresh(m);
    page_sleep(-1);
    next_yield_ = m.host_elapsed() + kYieldInterval;
    if (take_keys()) fresh_input_ = true;
    return true;
}

void PageBridge::refresh(pc::Machine& m) {
    machine_ = &m;
    unrefreshed_ = false;
    const host::Picture::Box box = picture_.update(m, bios_);
    if (draw_ && !box.empty())
        page_present(picture_.pixels().data(), box.first, box.last, box.left, box.right);
}

}  // namespace web

// For the page (and its tests): the picture as the canvas shows it, brought
// up to date now; null when no run is in progress.
extern "C" EMSCRIPTEN_KEEPALIVE const uint32_t* freqtide_screen_rgba() {
    web::PageBridge* b = web::PageBridge::current();
    if (!b || !b->machine()) return nullptr;
    b->refresh(*b->machine());
    return b->rgba().data();
}
