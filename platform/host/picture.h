// The screen as the host shows it: video memory through the DAC as 32-bit
// pixels, brought up to date by converting only what changed since the
// last look, with the box of it for a window or a canvas to redraw.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/machine.h"
#include "platform/video_bios.h"

namespace host {

// Memory in whole 2 MB pages where the kernel has them: a column of the
// picture touches one word in each of 600 rows, a page each with small
// pages.
template <class T>
struct LargePages {
    using value_type = T;
    static constexpr size_t kPage = size_t(2) << 20;
    LargePages() = default;
    template <class U>
    explicit LargePages(const LargePages<U>&) {}
    T* allocate(size_t n) {
        const size_t bytes = (n * sizeof(T) + kPage - 1) / kPage * kPage;
        void* p = std::aligned_alloc(kPage, bytes);
        if (!p) throw std::bad_alloc();
        madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { std::free(p); }
    bool operator==(const LargePages&) const { return true; }
};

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
    using Pixels = std::vector<uint32_t, LargePages<uint32_t>>;
    const Pixels& pixels() const { return pixels_; }

  private:
    Order order_;
    std::vector<uint8_t, LargePages<uint8_t>> shadow_;  // video memory as last converted
    Pixels pixels_;
    uint32_t palette_[256] = {};
    uint64_t dac_version_ = ~uint64_t(0);
    bool was_graphics_ = true;  // forces the first conversion
};

}  // namespace host
