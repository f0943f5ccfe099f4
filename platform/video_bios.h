// The video BIOS: INT 10h with VBE 1.2 (4F00h-4F05h, mode 0x103, the window
// function), the DAC (AX=1010h/1012h/1015h/1017h, and ports 3C6h-3C9h) and
// the 8 x 16 font (AX=1130h BH=06h), over the banked video memory behind
// A000h.
//
// The ROM at C000h holds the INT 10h entry, the window function, the OEM
// string, the mode list and the glyph table; it is written at power-on.
//
// State save (4F04h): CX bit 0 the controller state (the video mode), bit 1
// the BIOS data area's video fields, bit 2 the DAC (all 256 registers, the
// index registers and the pixel mask), bit 3 the SVGA registers (the window
// position). Each part is a tagged stretch of the buffer in bit order; a
// restore refuses (AX=014Fh) a buffer whose tags do not match its mask.
#pragma once

#include <cstdint>

#include "platform/machine.h"

namespace pc {

struct VideoBiosConfig {
    bool vbe_present = true;         // 4F00h answers 004Fh
    bool good_signature = true;      // the block starts with "VESA"
    uint16_t failing_functions = 0;  // bit n set: VBE function 4F0nh fails (AX=014Fh)
    uint16_t granularity_kb = 64;    // WinGranularity of mode 0x103
};

// Mode 0x103: 800 x 600 at 256 colours, one byte a pixel, lines one after
// the other in video memory. What shows the screen on the host reads it so.
constexpr uint16_t kMode103Width = 800;
constexpr uint16_t kMode103Height = 600;
constexpr uint16_t kMode103BytesPerLine = 800;

class VideoBios : public Device {
  public:
    // Fixed places in the video BIOS ROM (segment C000h).
    static constexpr uint16_t kInt10Offset = 0x0100;
    static constexpr uint16_t kWindowFunctionOffset = 0x0110;
    static constexpr uint16_t kOemStringOffset = 0x0200;
    static constexpr uint16_t kModeListOffset = 0x0240;
    static constexpr uint16_t kFontOffset = 0x1000;
    static constexpr uint16_t kGraphicsMode = 0x103;
    static constexpr uint16_t kTextMode = 0x03;

    VideoBios(Machine& m, const VideoBiosConfig& config);
    const char* name() const override { return "video BIOS"; }
    // Power-on: ROM contents, the INT 10h vector, text mode 3 with its
    // palette, the window at position 0, video memory cleared.
    void reset() override;

    const VideoBiosConfig& config() const { return config_; }
    uint16_t current_mode() const { return mode_; }  // 0x03 text, 0x103 graphics
    bool graphics_mode() const { return current_mode() == kGraphicsMode; }
    const uint8_t* dac() const { return dac_; }  // 256 x (r, g, b), 6-bit
    // Goes up by one at every change of the DAC (for the host's refresh).
    uint64_t dac_version() const { return dac_version_; }
    FarPtr font_address() const;     // the 8 x 16 glyph table in ROM
    FarPtr window_function() const;  // WinFuncPtr
    FarPtr int10_entry() const;
    // Window A position in granularity units, as 4F05h BH=1 reports it.
    uint16_t window_position() const { return window_position_; }
    // How often the window was set through 4F05h BH=0 or the window
    // function (tests); `window_function_calls` counts the far calls alone.
    uint32_t window_moves() const { return window_moves_; }
    uint32_t window_function_calls() const { return window_function_calls_; }

    // Size in bytes of the 4F04h state buffer for a state mask.
    static uint16_t state_size(uint16_t mask);

  private:
    void int10(Regs& r);
    void vbe(Regs& r);
    void window_control(Regs& r);
    void controller_info(Regs& r);
    void mode_info(Regs& r);
    void set_vbe_mode(Regs& r);
    void state(Regs& r);
    bool save_state(uint16_t mask, uint32_t at);
    bool restore_state(uint16_t mask, uint32_t at);
    void dac_functions(Regs& r);
    void font_info(Regs& r);

    void write_rom();
    // Sets a mode: BIOS data fields, default palette, window 0; clears the
    // mode's memory unless `keep_memory`.
    void set_mode(uint16_t mode, bool keep_memory);
    void load_default_palette(uint16_t mode);
    void set_window(uint16_t position);
    uint32_t granularity_bytes() const { return uint32_t(config_.granularity_kb) * 1024; }
    bool vbe_fails(int function) const { return config_.failing_functions & (1u << function); }

    uint8_t dac_port_read(uint16_t port);
    void dac_port_write(uint16_t port, uint8_t value);

    VideoBiosConfig config_;
    uint16_t mode_ = kTextMode;
    uint16_t window_position_ = 0;
    uint8_t dac_[768] = {};
    uint8_t dac_write_index_ = 0, dac_read_index_ = 0, dac_component_ = 0;
    bool dac_reading_ = false;
    uint8_t pel_mask_ = 0xFF;
    uint64_t dac_version_ = 0;
    uint32_t window_moves_ = 0;
    uint32_t window_function_calls_ = 0;
};

}  // namespace pc
