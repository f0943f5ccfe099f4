#include "platform/host/screenshot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host/dac.h"
#include "platform/machine.h"
#include "platform/video_bios.h"
#include "platform/whole_file.h"

namespace host {

namespace {

uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
    static uint32_t table[256];
    if (!table[1]) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    }
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
    put32(out, uint32_t(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, crc32(out.data() + start, out.size() - start));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> z{0x78, 0x01};
    size_t pos = 0;
    do {
        size_t n = std::min<size_t>(raw.size() - pos, 65535);
        bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(uint8_t(n));
        z.push_back(uint8_t(n >> 8));
        z.push_back(uint8_t(~n));
        z.push_back(uint8_t(~n >> 8));
        z.insert(z.end(), raw.begin() + long(pos), raw.begin() + long(pos + n));
        pos += n;
    } while (pos < raw.size());
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);
    return z;
}

}  // namespace

std::vector<uint8_t> encode_indexed_png(const uint8_t* pixels, int width, int height,
                                        const uint8_t palette_rgb[768]) {
    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(header, uint32_t(width));
    put32(header, uint32_t(height));
    header.insert(header.end(), {8, 3, 0, 0, 0});  // 8-bit indices, no interlace
    chunk(png, "IHDR", header);
    chunk(png, "PLTE", std::vector<uint8_t>(palette_rgb, palette_rgb + 768));
    std::vector<uint8_t> raw;
    raw.reserve(size_t(height) * (size_t(width) + 1));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        const uint8_t* row = pixels + size_t(y) * size_t(width);
        raw.insert(raw.end(), row, row + width);
    }
    chunk(png, "IDAT", zlib_stored(raw));
    chunk(png, "IEND", {});
    return png;
}

std::vector<uint8_t> screen_png(pc::Machine& m, const pc::VideoBios& bios) {
    constexpr int kWidth = pc::kMode103Width, kHeight = pc::kMode103Height;
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight, 0);
    uint8_t palette[768] = {};
    if (bios.graphics_mode()) {
        const uint8_t* vram = m.video_memory();
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(pixels.data() + size_t(y) * kWidth,
                        vram + size_t(y) * pc::kMode103BytesPerLine, kWidth);
        const uint8_t* dac = bios.dac();
        for (int i = 0; i < 768; ++i) palette[i] = dac_to_8bit(dac[i]);
    }
    return encode_indexed_png(pixels.data(), kWidth, kHeight, palette);
}

std::string Screenshots::write(const std::vector<uint8_t>& png, std::string* error) {
    for (; next_ <= 9999; ++next_) {
        char name[32];
        std::snprintf(name, sizeof name, "freqtide-%04d.png", next_);
        std::string path = directory_ == "." ? name : directory_ + "/" + name;
        // Whole or not at all, and never over a file that is there, even one
        // made since the last look.
        const int e = pc::write_whole_file(path, png.data(), png.size(), false);
        if (e == EEXIST) continue;
        if (e) {
            *error = path + ": " + std::strerror(e);
            return "";
        }
        ++next_;
        written_.push_back(path);
        return path;
    }
    *error = "every name from freqtide-0001.png to freqtide-9999.png is taken";
    return "";
}

}  // namespace host
