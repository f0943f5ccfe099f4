// Host screenshots (F12 in the window, {shot} in a key script): the screen
// as an 800 x 600 indexed PNG whose palette is the DAC at 8 bits, exactly
// the colours the window shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pc {
class Machine;
class VideoBios;
}  // namespace pc

namespace host {

// An indexed-colour PNG: `width` x `height` bytes of colour indices, a
// palette of 256 RGB triples at 8 bits. Deflate's stored blocks keep the
// encoder small; any decoder reads it.
std::vector<uint8_t> encode_indexed_png(const uint8_t* pixels, int width, int height,
                                        const uint8_t palette_rgb[768]);

// The screen as the window shows it: in graphics mode video memory through
// the DAC, in text mode black (the text is on the terminal).
std::vector<uint8_t> screen_png(pc::Machine& m, const pc::VideoBios& bios);

// Writes screenshots to `directory` as freqtide-0001.png, freqtide-0002.png,
// ... taking the first name that is free, so a file is never overwritten.
// Each is written whole: beside its name, renamed into place when complete.
class Screenshots {
  public:
    explicit Screenshots(std::string directory = ".") : directory_(std::move(directory)) {}
    // Writes `png`; the file's name, or "" with `error` set.
    std::string write(const std::vector<uint8_t>& png, std::string* error);
    // The names written so far, in order.
    const std::vector<std::string>& written() const { return written_; }

  private:
    std::string directory_;
    int next_ = 1;
    std::vector<std::string> written_;
};

}  // namespace host
