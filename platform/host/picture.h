// The screen as the host shows it: video memory through the DAC as 32-bit
// pixels, brought up to date by converting only what changed since the
// last look, with the box of it for a window or a canvas to redraw.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/machine.h"
#include "platform/video_bios.h"

namespace host {

class Picture {
  public:
    // How a pixel's colour sits in its word: 0xFFRRGGBB (a window's
    // texture), or the bytes red, green, blue, alpha (a canvas's ImageData).
    enum class Order { Argb, Rgba };
    // Rows first..last and columns left..right changed (none when last <
    // first); `rows` of them were converted.
    struct Box {
        int first = 0, last = -1, left = 0, right = -1, rows = 0;
        bool empty() const { return last < first; }
    };

    explicit Picture(Order order);
    // What changed since the last update. In text mode the picture is
    // black (the terminal or the page's log has the text).
    Box update(pc::Machine& m, const pc::VideoBios& bios);
    // 800 x 600 pixels as last converted.
    const std::vector<uint32_t>& pixels() const { return pixels_; }

  private:
    Order order_;
    std::vector<uint8_t> shadow_;  // video memory as last converted
    std::vector<uint32_t> pixels_;
    uint32_t palette_[256] = {};
    uint64_t dac_version_ = ~uint64_t(0);
    bool was_graphics_ = true;  // forces the first conversion
};

}  // namespace host
