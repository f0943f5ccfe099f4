// A small PC for the display tests: the 8259 pair, the video BIOS, the
// keyboard and DOS, with the program's globals back at their power-on state.
// `graphics()` switches to mode 0x103 as the start-up does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/lifecycle.h"
#include "core/settings.h"
#include "display/vesa.h"
#include "dos/dosrt.h"
#include "platform/dos.h"
#include "platform/keyboard.h"
#include "platform/machine.h"
#include "platform/pic8259.h"
#include "platform/video_bios.h"

// The board itself is platform/host/machine_builder.h's (display_fixture.cpp).
namespace host {
struct MachineSetup;
}

namespace display_test {

constexpr uint32_t kScreenBytes = 800 * 600;

class DisplayPc {
  public:
    explicit DisplayPc(pc::VideoBiosConfig video = {}, pc::DosConfig dos = {});
    ~DisplayPc();
    DisplayPc(const DisplayPc&) = delete;
    DisplayPc& operator=(const DisplayPc&) = delete;

    pc::Machine& machine() { return *machine_; }
    pc::VideoBios& video() { return *video_; }
    pc::Keyboard& keyboard() { return *keyboard_; }
    const std::string& output() const { return output_; }

    // Runs program code; the exit status when it ended the program.
    std::optional<int> call(const std::function<void()>& code) {
        try {
            code();
        } catch (const pc::ProgramExit& e) {
            return e.status;
        }
        return std::nullopt;
    }

    void graphics() {
        ASSERT_EQ(call([] { ASSERT_EQ(vbe_set_mode(0x103), 0); }), std::nullopt);
    }

    void set_keys(const std::string& script) {
        std::string error;
        auto keys = pc::parse_key_script(script, &error);
        ASSERT_TRUE(keys) << error;
        keyboard_->set_script(std::move(*keys));
    }

    uint8_t* vram() { return machine_->video_memory(); }
    uint8_t pixel(int x, int y) { return vram()[uint32_t(y) * 800 + uint32_t(x)]; }
    void fill_vram(uint8_t value) {
        std::fill(vram(), vram() + machine_->video_memory_size(), value);
    }
    std::vector<uint8_t> snapshot() { return {vram(), vram() + kScreenBytes}; }

    // The pixels of a box (corners inclusive) that are not 0.
    std::set<std::pair<int, int>> lit(int x1, int y1, int x2, int y2) {
        std::set<std::pair<int, int>> pixels;
        for (int y = y1; y <= y2; ++y)
            for (int x = x1; x <= x2; ++x)
                if (pixel(x, y)) pixels.insert({x, y});
        return pixels;
    }

    // The BIOS's glyph table, read straight from its ROM.
    const uint8_t* font() { return machine_->ptr(video_->font_address()); }

  private:
    std::unique_ptr<host::MachineSetup> board_;
    pc::Machine* machine_ = nullptr;
    pc::Machine* previous_ = nullptr;
    pc::VideoBios* video_ = nullptr;
    pc::Keyboard* keyboard_ = nullptr;
    pc::Dos* dos_ = nullptr;
    std::string output_;
};

// The pixels that a string drawn at (x, y) sets, from the glyph table.
inline std::set<std::pair<int, int>> text_pixels(const uint8_t* font, int x, int y,
                                                 const std::string& text) {
    std::set<std::pair<int, int>> pixels;
    for (size_t k = 0; k < text.size(); ++k) {
        const uint8_t* glyph = font + 16 * uint8_t(text[k]);
        for (int row = 0; row < 16; ++row)
            for (int bit = 0; bit < 8; ++bit)
                if (glyph[row] & (0x80 >> bit)) pixels.insert({x + 8 * int(k) + bit, y + row});
    }
    return pixels;
}

// Every pixel that differs between two screens.
inline std::set<std::pair<int, int>> changed_pixels(const std::vector<uint8_t>& before,
                                                    const std::vector<uint8_t>& after) {
    std::set<std::pair<int, int>> changed;
    for (uint32_t i = 0; i < kScreenBytes; ++i)
        if (before[i] != after[i]) changed.insert({int(i % 800), int(i / 800)});
    return changed;
}

}  // namespace display_test
