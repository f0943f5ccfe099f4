#include "platform/host/picture.h"

#include <algorithm>
#include <cstring>

#include "platform/host/dac.h"

namespace host {

namespace {

constexpr int kWidth = pc::kMode103Width;
constexpr int kHeight = pc::kMode103Height;

// The first and the last byte where two rows that differ somewhere differ,
// eight bytes at a time (the lowest address is the low byte of a load).
int first_difference(const uint8_t* a, const uint8_t* b, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) return i + __builtin_ctzll(x ^ y) / 8;
    }
    while (a[i] == b[i]) ++i;
    return i;
}

int last_difference(const uint8_t* a, const uint8_t* b, int n) {
    int i = n;
    for (; i >= 8; i -= 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i - 8, 8);
        std::memcpy(&y, b + i - 8, 8);
        if (x != y) return i - 1 - __builtin_clzll(x ^ y) / 8;
    }
    --i;
    while (a[i] == b[i]) --i;
    return i;
}

// Between x0 and x1 (both differ) the waterfall's rows differ in a few
// places (the new column, the cursor's): only the eight-byte words that
// differ are copied and converted; the rest is as last converted.
void convert_changed(const uint8_t* src, uint8_t* shadow, uint32_t* dst, int x0, int x1,
                     const uint32_t* palette) {
    int x = x0;
    for (; x + 8 <= x1 + 1; x += 8) {
        uint64_t a, b;
        std::memcpy(&a, src + x, 8);
        std::memcpy(&b, shadow + x, 8);
        if (a == b) continue;
        std::memcpy(shadow + x, &a, 8);
        for (int k = 0; k < 8; ++k) dst[x + k] = palette[shadow[x + k]];
    }
    for (; x <= x1; ++x) {
        shadow[x] = src[x];
        dst[x] = palette[shadow[x]];
    }
}

}  // namespace

Picture::Picture(Order order)
    : order_(order),
      shadow_(size_t(kWidth) * kHeight, 0),
      pixels_(size_t(kWidth) * kHeight, 0xFF000000u) {}

Picture::Box Picture::update(pc::Machine& m, const pc::VideoBios& bios) {
    Box box;
    const bool graphics = bios.graphics_mode();
    if (graphics) {
        box.first = kHeight;
        box.left = kWidth;
        const bool all = !was_graphics_ || bios.dac_version() != dac_version_;
        if (bios.dac_version() != dac_version_) {
            const uint8_t* dac = bios.dac();
            const int red = order_ == Order::Argb ? 16 : 0, blue = 16 - red;
            for (int i = 0; i < 256; ++i)
                palette_[i] = 0xFF000000u | uint32_t(dac_to_8bit(dac[3 * i])) << red |
                              uint32_t(dac_to_8bit(dac[3 * i + 1])) << 8 |
                              uint32_t(dac_to_8bit(dac[3 * i + 2])) << blue;
            dac_version_ = bios.dac_version();
        }
        const uint8_t* vram = m.video_memory();
        // The stretch where the last changed row differed: the waterfall
        // changes the same columns of many rows, so a row that matches
        // outside it (two fast compares) is searched only inside it.
        int hint0 = -1, hint1 = -1;
        for (int y = 0; y < kHeight; ++y) {
            const uint8_t* src = vram + size_t(y) * pc::kMode103BytesPerLine;
            uint8_t* sh = shadow_.data() + size_t(y) * kWidth;
            if (!all && std::memcmp(src, sh, kWidth) == 0) continue;
            uint32_t* dst = pixels_.data() + size_t(y) * kWidth;
            int x0 = 0, x1 = kWidth - 1;
            if (all) {
                std::memcpy(sh, src, kWidth);
                for (int x = 0; x < kWidth; ++x) dst[x] = palette_[sh[x]];
            } else {
                // The waterfall changes a few columns of every row: convert
                // only the stretch of the row that differs.
                if (hint0 >= 0 && std::memcmp(src, sh, size_t(hint0)) == 0 &&
                    std::memcmp(src + hint1 + 1, sh + hint1 + 1, size_t(kWidth - 1 - hint1)) == 0) {
                    const int n = hint1 - hint0 + 1;
                    x0 = hint0 + first_difference(src + hint0, sh + hint0, n);
                    x1 = hint0 + last_difference(src + hint0, sh + hint0, n);
                } else {
                    x0 = first_difference(src, sh, kWidth);
                    x1 = last_difference(src, sh, kWidth);
                }
                hint0 = x0;
                hint1 = x1;
                convert_changed(src, sh, dst, x0, x1, palette_);
            }
            box.left = std::min(box.left, x0);
            box.right = std::max(box.right, x1);
            box.first = std::min(box.first, y);
            box.last = y;
            ++box.rows;
        }
    } else if (was_graphics_) {
        std::fill(pixels_.begin(), pixels_.end(), 0xFF000000u);
        box = Box{0, kHeight - 1, 0, kWidth - 1, kHeight};
    }
    was_graphics_ = graphics;
    return box;
}

}  // namespace host
