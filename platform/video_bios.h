// The video BIOS: INT 10h with VBE 1.2 (4F00h-4F05h, mode 0x103, the window
// function), the DAC (AX=1012h) and the 8 x 16 font (AX=1130h BH=06h), over
// the banked video memory behind A000h.
#pragma once

#include <cstdint>

#include "platform/machine.h"

namespace pc {

struct VideoBiosConfig {
    bool vbe_present = true;        // 4F00h answers 004Fh
    bool good_signature = true;     // the block starts with "VESA"
    uint16_t failing_functions = 0; // bit n set: VBE function 4F0nh fails (AX=014Fh)
    uint16_t granularity_kb = 64;   // WinGranularity of mode 0x103
};

class VideoBios : public Device {
public:
    VideoBios(Machine& m, const VideoBiosConfig& config);
    const char* name() const override { return "video BIOS"; }
    void reset() override;

    uint16_t current_mode() const;       // 0x03 text, 0x103 graphics
    bool graphics_mode() const { return current_mode() == 0x103; }
    const uint8_t* dac() const;          // 256 x (r, g, b), 6-bit
    FarPtr font_address() const;         // the 8 x 16 glyph table in ROM
    FarPtr window_function() const;      // WinFuncPtr
    uint32_t window_moves() const;       // how often the window was moved (tests)
};

}  // namespace pc
