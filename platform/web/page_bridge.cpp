#include "platform/web/page_bridge.h"

#include <emscripten.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/host/dac.h"
#include "platform/web/page.h"

namespace web {

namespace {

constexpr int kWidth = pc::kMode103Width;
constexpr int kHeight = pc::kMode103Height;
constexpr pc::Ticks kRefreshInterval = pc::kSecond / 60;
// A program that runs without idling (the fast clock) gives the browser
// its turn this often, so the page stays live and the canvas is drawn.
constexpr pc::Ticks kYieldInterval = pc::kSecond / 60;

struct NamedKey {
    const char* name;
    uint16_t code;
};

constexpr NamedKey kNamedKeys[] = {
    {"Enter", pc::keys::kEnter},
    {"Escape", pc::keys::kEscape},
    {"Backspace", pc::keys::kBackspace},
    {"ArrowUp", pc::keys::kUp},
    {"ArrowDown", pc::keys::kDown},
    {"ArrowLeft", pc::keys::kLeft},
    {"ArrowRight", pc::keys::kRight},
    {"Home", 0x4700},
    {"End", 0x4F00},
    {"PageUp", 0x4900},
    {"PageDown", 0x5100},
    {"Insert", 0x5200},
    {"Delete", 0x5300},
};

}  // namespace

uint16_t page_key_code(const std::string& key, bool ctrl, bool shift, bool alt, bool* ctrl_break,
                       bool* screenshot) {
    using namespace pc::keys;
    *ctrl_break = false;
    *screenshot = false;
    if (ctrl && (key == "Pause" || key == "Cancel")) {
        *ctrl_break = true;
        return 0;
    }
    if (key == "F12") {
        *screenshot = true;
        return 0;
    }
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9') {
        int n = std::atoi(key.c_str() + 1);
        if (n >= 1 && n <= 10) return uint16_t(kF1 + ((n - 1) << 8));
        return 0;
    }
    if (key == "Tab") return shift ? uint16_t(0x0F00) : kTab;
    for (const NamedKey& k : kNamedKeys)
        if (key == k.name) return k.code;
    if (key.size() != 1) return 0;
    const unsigned char c = static_cast<unsigned char>(key[0]);
    // Ctrl and a letter: the control character (Ctrl-C is 3).
    if (ctrl && !alt) {
        const char lower = char(std::tolower(c));
        if (lower >= 'a' && lower <= 'z')
            return uint16_t((for_char(lower) & 0xFF00) | (lower & 0x1F));
        return 0;
    }
    // Characters as typed; what is not plain ASCII has no key.
    if (c >= 32 && c < 127) return for_char(char(c));
    return 0;
}

PageBridge::PageBridge(pc::Keyboard& keyboard, const pc::VideoBios& bios, bool draw,
                       std::function<void()> screenshot)
    : keyboard_(keyboard), bios_(bios), draw_(draw), screenshot_(std::move(screenshot)) {
    shadow_.assign(size_t(kWidth) * kHeight, 0);
    rgba_.assign(size_t(kWidth) * kHeight, 0xFF000000u);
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
    const bool graphics = bios_.graphics_mode();
    // The box of what changed: rows first..last, columns left..right.
    int first = kHeight, last = -1, left = 0, right = kWidth - 1;
    if (graphics) {
        left = kWidth;
        right = -1;
        const bool all = !was_graphics_ || bios_.dac_version() != dac_version_;
        if (bios_.dac_version() != dac_version_) {
            const uint8_t* dac = bios_.dac();
            // ImageData's bytes: red, green, blue, alpha.
            for (int i = 0; i < 256; ++i)
                palette_[i] = 0xFF000000u | uint32_t(host::dac_to_8bit(dac[3 * i + 2])) << 16 |
                              uint32_t(host::dac_to_8bit(dac[3 * i + 1])) << 8 |
                              host::dac_to_8bit(dac[3 * i]);
            dac_version_ = bios_.dac_version();
        }
        const uint8_t* vram = m.video_memory();
        for (int y = 0; y < kHeight; ++y) {
            const uint8_t* src = vram + size_t(y) * pc::kMode103BytesPerLine;
            uint8_t* sh = shadow_.data() + size_t(y) * kWidth;
            if (!all && std::memcmp(src, sh, kWidth) == 0) continue;
            // The waterfall changes a few columns of every row: convert
            // only the stretch of the row that differs.
            int x0 = 0, x1 = kWidth - 1;
            if (!all) {
                while (src[x0] == sh[x0]) ++x0;
                while (src[x1] == sh[x1]) --x1;
            }
            std::memcpy(sh + x0, src + x0, size_t(x1 - x0 + 1));
            uint32_t* dst = rgba_.data() + size_t(y) * kWidth;
            for (int x = x0; x <= x1; ++x) dst[x] = palette_[sh[x]];
            left = std::min(left, x0);
            right = std::max(right, x1);
            first = std::min(first, y);
            last = y;
        }
    } else if (was_graphics_) {
        // Text mode: the text went to the page's log; the canvas is black.
        std::fill(rgba_.begin(), rgba_.end(), 0xFF000000u);
        first = 0;
        last = kHeight - 1;
    }
    was_graphics_ = graphics;
    if (draw_ && last >= first) page_present(rgba_.data(), first, last, left, right);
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
