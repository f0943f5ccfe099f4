#include "platform/host/screenshot.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/host/dac.h"
#include "platform/host/whole_file.h"
#include "platform/machine.h"
#include "platform/video_bios.h"

namespace host {

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    // Most significant byte first, as PNG wants: 800 goes out as 00 00 03 20.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size) {
    put32(out, uint32_t(size));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    put32(out, uint32_t(::crc32(0, out.data() + start, uInt(out.size() - start))));
}

void chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
    chunk(out, type, data.data(), data.size());
}

// The rows as one zlib stream, deflate's run-length strategy: a screen is
// mostly runs of one colour, so matches one byte back make files about as
// small as the full search's (smaller for a waterfall) in an eighth of its
// time (2.5 ms against 19). The page builds
// the same zlib, so a screen gives the same bytes there.
std::vector<uint8_t> zlib_deflate(const std::vector<uint8_t>& raw) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 9, Z_RLE) != Z_OK)
        throw std::bad_alloc();
    std::vector<uint8_t> out(deflateBound(&z, uLong(raw.size())));
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = uInt(raw.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    // deflateBound's room takes the whole stream in one call.
    const int status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (status != Z_STREAM_END) throw std::bad_alloc();
    return out;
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
    chunk(png, "IDAT", zlib_deflate(raw));
    chunk(png, "IEND", {});
    return png;
}

std::vector<uint8_t> screen_png(pc::Machine& m, const pc::VideoBios& bios) {
    constexpr int kWidth = pc::kMode103Width, kHeight = pc::kMode103Height;
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight, 0);
    uint8_t palette[768] = {};
    // In text mode indices and palette both stay zero, which makes the picture black.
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
        const int e = write_whole_file(path, png.data(), png.size(), false);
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
