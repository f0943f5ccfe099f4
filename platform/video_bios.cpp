/*
 * Answers the program's video calls: INT 10h goes through int10 to the mode, DAC, font and VBE
 * handlers, which take arguments from the register record and leave results in it. The DAC ports
 * and a far-callable window function are further ways in, working on the same palette and window
 * state as the interrupt. Mode changes meet in set_mode, which brings the BIOS data area, palette
 * and window into step, while a state restore puts back just the parts it is asked for.
 * Construction ends in reset, so ROM, vector and text mode are ready before the first call.
 */
#include "platform/video_bios.h"

#include <cstring>

#include "platform/font8x16.h"

namespace pc {

namespace {

constexpr uint16_t kRomSeg = layout::kVideoBiosSeg;
// A segment counts 16-byte paragraphs, so shifting left by 4 gives the linear address: C000h
// becomes C0000h.
constexpr uint32_t kRomLinear = uint32_t(kRomSeg) << 4;
constexpr uint32_t kBda = uint32_t(layout::kBiosDataSeg) << 4;
constexpr uint32_t kTextBuffer = 0xB8000;
constexpr uint32_t kTextBufferSize = 0x8000;

// Has to fit with its NUL in the 64 bytes from kOemStringOffset (200h) to kModeListOffset (240h),
// because write_rom stores the mode list afterwards and would overwrite the tail of a longer text.
// It takes 31 bytes now.
constexpr char kOemString[] = "freqtide emulated VGA, VBE 1.2";
constexpr uint16_t kVbeVersion = 0x0102;
// AL = 4Fh says that the function is supported, AH how it went: 00h done, 01h failed.
constexpr uint16_t kVbeOk = 0x004F;
constexpr uint16_t kVbeFailed = 0x014F;

// 4F04h state parts, in mask-bit order: tag and size in bytes.
struct StatePart {
    // Stands in the part's first two bytes; the part's own data starts at offset 2 or later.
    char tag[2];
    // A multiple of 64, since 4F04h reports the buffer size in 64-byte blocks. All four parts make
    // 1024 bytes, or 16 blocks.
    uint16_t size;
};
// The index of an entry is its bit in the mask and also its case number in save_state and
// restore_state, so the order here cannot change alone. The DA size is 64 bytes of header plus 768
// of colours.
constexpr StatePart kStateParts[4] = {
    {{'H', 'W'}, 64}, {{'B', 'D'}, 64}, {{'D', 'A'}, 832}, {{'R', 'G'}, 64}};
// Offset of the 768 DAC bytes inside the DAC part.
constexpr uint32_t kDacPartTable = 64;

// The BIOS data area's video fields that a state save carries.
constexpr uint32_t kBdaVideoFirst = 0x49, kBdaVideoCount = 0x67 - 0x49;
// These are 7 bytes, 84h to 8Ah; the range before them is 30 bytes, 49h to 66h.
constexpr uint32_t kBdaEgaFirst = 0x84, kBdaEgaCount = 0x8B - 0x84;

}  // namespace

// The handlers registered here capture `this`, so the object must stay at its address for as long
// as the machine can call them.
VideoBios::VideoBios(Machine& m, const VideoBiosConfig& config) : Device(m), config_(config) {
    claim_ports(0x3C6, 4,
                {[this](uint16_t p) { return dac_port_read(p); },
                 [this](uint16_t p, uint8_t v) { dac_port_write(p, v); }});
    machine_.register_native_at(int10_entry(), "video BIOS INT 10h", [this](Regs& r) { int10(r); });
    // A far call here skips int10 and vbe, so window_control makes the configured-failure test
    // itself. The call counter goes up before that test and so includes position queries and
    // refused moves.
    machine_.register_native_at(window_function(), "VBE window function", [this](Regs& r) {
        ++window_function_calls_;
        window_control(r);
    });
    reset();
}

FarPtr VideoBios::font_address() const {
    return FarPtr{kFontOffset, kRomSeg};
}
FarPtr VideoBios::window_function() const {
    return FarPtr{kWindowFunctionOffset, kRomSeg};
}
FarPtr VideoBios::int10_entry() const {
    return FarPtr{kInt10Offset, kRomSeg};
}

// Leaves dac_version_ running instead of zeroing it: loading the palette raises it once more, so a
// host that remembers the last number sees the change.
void VideoBios::reset() {
    write_rom();
    machine_.set_vector(0x10, int10_entry());
    machine_.clear_video_memory();
    dac_write_index_ = dac_read_index_ = dac_component_ = 0;
    dac_reading_ = false;
    pel_mask_ = 0xFF;
    window_moves_ = 0;
    window_function_calls_ = 0;
    set_mode(kTextMode, false);
}

// Clears the whole 32 KB first, so that bytes between the fixed places read as 0, then fills in
// each place at its offset from the class.
void VideoBios::write_rom() {
    uint8_t* rom = machine_.linear_ptr(kRomLinear);
    std::memset(rom, 0, 0x8000);
    rom[0] = 0x55;  // option ROM signature, 32 KB
    rom[1] = 0xAA;
    // The size byte counts 512-byte blocks: 40h is 64 blocks, 32768 bytes, the same 8000h that is
    // cleared above.
    rom[2] = 0x40;
    rom[3] = 0xCB;                      // RETF: nothing to initialise
    rom[kInt10Offset] = 0xCF;           // IRET, where the native INT 10h runs
    rom[kWindowFunctionOffset] = 0xCB;  // RETF, where the window function runs
    std::memcpy(rom + kOemStringOffset, kOemString, sizeof kOemString);
    // FFFFh ends the list. Words are stored low byte first, so the ROM holds 03 01 FF FF.
    const uint16_t modes[] = {kGraphicsMode, 0xFFFF};
    for (size_t i = 0; i < 2; ++i) {
        rom[kModeListOffset + 2 * i] = uint8_t(modes[i]);
        rom[kModeListOffset + 2 * i + 1] = uint8_t(modes[i] >> 8);
    }
    std::memcpy(rom + kFontOffset, kFont8x16, sizeof kFont8x16);
}

// --- modes and palettes --------------------------------------------------------

void VideoBios::load_default_palette(uint16_t mode) {
    // Registers that the chosen palette does not define stay black: 64 to 255 in text mode, 248 to
    // 255 in the graphics palette.
    std::memset(dac_, 0, sizeof dac_);
    auto set = [this](int i, int r, int g, int b) {
        dac_[3 * i] = uint8_t(r);
        dac_[3 * i + 1] = uint8_t(g);
        dac_[3 * i + 2] = uint8_t(b);
    };
    // Each component adds 42 for its strong bit and 21 for its weak one. Colour 20 (010100 in
    // binary) has strong red and weak green, which gives brown, (42, 21, 0).
    if (mode == kTextMode) {
        // The 64 colours of the EGA attribute scheme (rgbRGB).
        for (int i = 0; i < 64; ++i) {
            set(i, 42 * ((i >> 2) & 1) + 21 * ((i >> 5) & 1),
                42 * ((i >> 1) & 1) + 21 * ((i >> 4) & 1), 42 * (i & 1) + 21 * ((i >> 3) & 1));
        }
    } else {
        // The VGA's 256-colour default: 16 standard colours, 16 greys, then
        // 24 hues at three saturations and three intensities.
        static const uint8_t kStandard[16][3] = {
            {0, 0, 0},    {0, 0, 42},   {0, 42, 0},   {0, 42, 42},  {42, 0, 0},   {42, 0, 42},
            {42, 21, 0},  {42, 42, 42}, {21, 21, 21}, {21, 21, 63}, {21, 63, 21}, {21, 63, 63},
            {63, 21, 21}, {63, 21, 63}, {63, 63, 21}, {63, 63, 63}};
        static const uint8_t kGreys[16] = {0,  5,  8,  11, 14, 17, 20, 24,
                                           28, 32, 36, 40, 45, 50, 56, 63};
        // One row per group of 24 hues: three rows of falling saturation at full intensity, then
        // three at each lower intensity. A row's first value is the floor of a component and its
        // last the peak.
        static const uint8_t kLevels[9][5] = {
            {0, 16, 31, 47, 63}, {31, 39, 47, 55, 63}, {45, 49, 54, 58, 63},
            {0, 7, 14, 21, 28},  {14, 17, 21, 24, 28}, {20, 22, 24, 26, 28},
            {0, 4, 8, 12, 16},   {8, 10, 12, 14, 16},  {11, 12, 13, 15, 16}};
        for (int i = 0; i < 16; ++i) set(i, kStandard[i][0], kStandard[i][1], kStandard[i][2]);
        for (int i = 0; i < 16; ++i) set(16 + i, kGreys[i], kGreys[i], kGreys[i]);
        // Level index of each component around the colour wheel, starting
        // at blue: a component rises, holds at the top, falls, holds at 0.
        auto ramp = [](int h) {
            // Callers add up to 16 to a hue below 24, so the position has to wrap: 39 becomes 15,
            // which is level 1 on the way down.
            h %= 24;
            if (h < 4) return h;
            if (h < 12) return 4;
            if (h < 16) return 16 - h;
            return 0;
        };
        for (int group = 0; group < 9; ++group) {
            const uint8_t* l = kLevels[group];
            for (int h = 0; h < 24; ++h) {
                // Red leads, blue is a third of the wheel ahead, green a
                // third behind.
                int r = l[ramp(h)];
                // In group 0, hue 0 gives levels 0, 0, 4 and so pure blue (0, 0, 63) in register
                // 32. Hue 4 gives 4, 0, 4, magenta, in register 36, and hue 8 gives 4, 0, 0, red,
                // in register 40.
                int g = l[ramp(h + 16)];
                int b = l[ramp(h + 8)];
                set(32 + 24 * group + h, r, g, b);
            }
        }
    }
    // Raised once for the whole table, after its last byte is in place.
    ++dac_version_;
}

// Does not check the mode: whatever is not kTextMode takes the graphics branch, so callers filter
// the numbers first. The palette and window are set even when memory is kept.
void VideoBios::set_mode(uint16_t mode, bool keep_memory) {
    mode_ = mode;
    uint8_t* bda = machine_.linear_ptr(kBda);
    if (mode == kTextMode) {
        if (!keep_memory) {
            // Each cell is a character byte and then its attribute, here a blank in 07h, light
            // grey on black. The loop covers all 32 KB of the text buffer, not just the visible
            // page.
            for (uint32_t i = 0; i < kTextBufferSize; i += 2) {
                machine_.write8(kTextBuffer + i, ' ');
                machine_.write8(kTextBuffer + i + 1, 0x07);
            }
        }
        bda[0x49] = 0x03;
        bda[0x4A] = 80;
        bda[0x4B] = 0;
        bda[0x4C] = 0x00;  // page size 4096
        bda[0x4D] = 0x10;
        // Rows minus one: 25 rows here. The graphics branch stores 36, as 600 lines hold 37 whole
        // rows of 16, and 100 columns, 800 / 8.
        bda[0x84] = 24;
    } else {
        if (!keep_memory) machine_.clear_video_memory();
        bda[0x49] = 0xFF;  // an extended mode
        bda[0x4A] = 100;
        bda[0x4B] = 0;
        bda[0x4C] = 0;
        bda[0x4D] = 0;
        bda[0x84] = 36;
    }
    // Covers 4Eh to 62h inclusive, which takes in the cursor shape at 60h and 61h, so the two
    // stores below must come after it.
    std::memset(bda + 0x4E, 0, 0x62 - 0x4E + 1);  // page start, cursor positions, active page
    bda[0x60] = 0x07;                             // cursor lines 6-7
    bda[0x61] = 0x06;
    bda[0x63] = 0xD4;  // CRT controller at 3D4h
    bda[0x64] = 0x03;
    bda[0x65] = 0x29;
    bda[0x66] = 0x30;
    // font_info hands this byte back in CX as the bytes per character.
    bda[0x85] = 16;  // character height
    bda[0x86] = 0;
    load_default_palette(mode);
    window_position_ = 0;
    machine_.map_video_window(0);
}

// Positions count granularity units, not bytes: with 64 KB granularity, position 3 maps the window
// at byte 196608. The stored number and the mapping change together, so that a position query
// agrees with what the program sees.
void VideoBios::set_window(uint16_t position) {
    window_position_ = position;
    machine_.map_video_window(uint32_t(position) * granularity_bytes());
}

// --- INT 10h -------------------------------------------------------------------

void VideoBios::int10(Regs& r) {
    switch (r.ah()) {
        case 0x00: {  // set mode; bit 7 of AL keeps video memory
            uint8_t mode = r.al() & 0x7F;
            // Other mode numbers are ignored and leave the current mode alone. AL = 83h sets mode
            // 3 and keeps the text on the screen.
            if (mode == kTextMode) set_mode(kTextMode, r.al() & 0x80);
            break;
        }
        // Answers from the BIOS data area and not from mode_, so in the graphics mode AL is FFh;
        // the real number comes from 4F03h.
        case 0x0F: {  // current mode, columns, page
            const uint8_t* bda = machine_.linear_ptr(kBda);
            r.set_al(bda[0x49]);
            r.set_ah(bda[0x4A]);
            r.set_bh(bda[0x62]);
            break;
        }
        case 0x10:
            dac_functions(r);
            break;
        case 0x11:
            if (r.al() == 0x30) font_info(r);
            break;
        case 0x1A:  // display combination: VGA with colour display
            // AL = 1Ah tells the caller that the function exists; BL = 08h is the active display
            // and BH = 0 says there is no second one.
            if (r.al() == 0x00) {
                r.set_al(0x1A);
                r.bx = 0x0008;
            }
            break;
        case 0x4F:
            // Without VBE the registers come back untouched, so AL is not 4Fh after a 4F00h call
            // and the program can tell that VBE is absent.
            if (config_.vbe_present) vbe(r);
            break;
        default:
            break;  // not ours: registers come back unchanged
    }
}

// These calls address dac_ directly and leave the index registers of the ports as they were.
// Values are cut to 6 bits on the way in, so reads need no mask.
void VideoBios::dac_functions(Regs& r) {
    switch (r.al()) {
        case 0x10: {  // set one register: BX, DH red, CH green, CL blue
            // Only BL picks the register, which keeps 3 * i + 2 at 767 or below.
            uint8_t i = uint8_t(r.bx);
            dac_[3 * i] = r.dh() & 0x3F;
            dac_[3 * i + 1] = r.ch() & 0x3F;
            dac_[3 * i + 2] = r.cl() & 0x3F;
            ++dac_version_;
            break;
        }
        case 0x12: {  // set a block: BX first, CX count, ES:DX the table
            uint32_t table = FarPtr{r.dx, r.es}.linear();
            for (uint32_t k = 0; k < r.cx; ++k) {
                // The table keeps advancing while the register wraps: BX = 254 and CX = 4 fill
                // registers 254, 255, 0 and 1 from four consecutive entries. CX = 0 changes no
                // colour.
                uint8_t i = uint8_t(r.bx + k);  // the index register wraps
                for (int c = 0; c < 3; ++c)
                    dac_[3 * i + c] = machine_.read8(table + 3 * k + c) & 0x3F;
            }
            ++dac_version_;
            break;
        }
        case 0x15: {  // read one register
            uint8_t i = uint8_t(r.bx);
            r.set_dh(dac_[3 * i]);
            r.set_ch(dac_[3 * i + 1]);
            r.set_cl(dac_[3 * i + 2]);
            break;
        }
        case 0x17: {  // read a block into ES:DX
            uint32_t table = FarPtr{r.dx, r.es}.linear();
            for (uint32_t k = 0; k < r.cx; ++k) {
                uint8_t i = uint8_t(r.bx + k);
                for (int c = 0; c < 3; ++c) machine_.write8(table + 3 * k + c, dac_[3 * i + c]);
            }
            break;
        }
        default:
            break;
    }
}

void VideoBios::font_info(Regs& r) {
    const uint8_t* bda = machine_.linear_ptr(kBda);
    switch (r.bh()) {
        case 0x00:    // the INT 1Fh table
        case 0x01: {  // the INT 43h table
            // The vector is not code here: the interrupt slot holds the far address of a glyph
            // table, returned in ES:BP.
            FarPtr p = machine_.get_vector(r.bh() == 0 ? 0x1F : 0x43);
            r.es = p.segment;
            r.bp = p.offset;
            break;
        }
        case 0x06: {  // the 8 x 16 character set
            FarPtr p = font_address();
            r.es = p.segment;
            r.bp = p.offset;
            break;
        }
        default:
            // ES:BP stays as the caller had it, but CX and DL are still filled in below.
            break;  // no 8 x 8 or 8 x 14 set in this ROM
    }
    r.cx = bda[0x85];
    r.set_dl(bda[0x84]);
}

// --- VBE -----------------------------------------------------------------------

void VideoBios::vbe(Regs& r) {
    uint8_t function = r.al();
    if (function > 0x05) return;  // not offered: AX comes back as it went in
    // Tested before the dispatch, so a function set to fail touches neither the machine nor the
    // caller's buffer. With failing_functions = 0004h, 4F02h returns 014Fh and the mode stays.
    if (vbe_fails(function)) {
        r.ax = kVbeFailed;
        return;
    }
    switch (function) {
        case 0x00:
            controller_info(r);
            break;
        case 0x01:
            mode_info(r);
            break;
        case 0x02:
            set_vbe_mode(r);
            break;
        case 0x03:
            r.bx = mode_;
            r.ax = kVbeOk;
            break;
        case 0x04:
            state(r);
            break;
        case 0x05:
            window_control(r);
            break;
    }
}

void VideoBios::controller_info(Regs& r) {
    uint32_t at = FarPtr{r.di, r.es}.linear();
    // Built here and then copied out whole, so fields that are not set reach the program as 0.
    uint8_t block[256] = {};
    // The signature is four bytes, with no NUL after it.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(block, config_.good_signature ? "VESA" : "VBE?", 4);
    auto put16 = [&](int off, uint16_t v) {
        block[off] = uint8_t(v);
        block[off + 1] = uint8_t(v >> 8);
    };
    put16(4, kVbeVersion);
    put16(6, kOemStringOffset);
    put16(8, kRomSeg);
    // Capabilities (offset 10): 0, a fixed 6-bit DAC.
    put16(14, kModeListOffset);
    put16(16, kRomSeg);
    // Counted in 64 KB blocks: 1 MB of video memory gives 16.
    put16(18, uint16_t(machine_.video_memory_size() >> 16));
    for (int i = 0; i < 256; ++i) machine_.write8(at + i, block[i]);
    r.ax = kVbeOk;
}

void VideoBios::mode_info(Regs& r) {
    // Bits 14 and 15 are request flags, not part of the number, so C103h asks about mode 103h as
    // well. Another mode fails before the buffer is written.
    if ((r.cx & 0x3FFF) != kGraphicsMode) {
        r.ax = kVbeFailed;
        return;
    }
    uint32_t at = FarPtr{r.di, r.es}.linear();
    uint8_t block[256] = {};
    auto put16 = [&](int off, uint16_t v) {
        block[off] = uint8_t(v);
        block[off + 1] = uint8_t(v >> 8);
    };
    put16(0x00, 0x001B);  // supported, extended information, colour, graphics
    block[0x02] = 0x07;   // window A: exists, readable, writable
    block[0x03] = 0x00;   // no window B
    // The program computes its window positions from this value and set_window multiplies by the
    // same setting, so the two have to agree. The window itself is 64 KB whatever the granularity.
    put16(0x04, config_.granularity_kb);
    put16(0x06, 64);
    put16(0x08, layout::kVideoWindowSeg);
    put16(0x0A, 0);
    // Lets the program move the window by a far call instead of INT 10h; the handler registered in
    // the constructor runs at this address.
    put16(0x0C, window_function().offset);
    put16(0x0E, window_function().segment);
    put16(0x10, kMode103BytesPerLine);
    put16(0x12, kMode103Width);
    put16(0x14, kMode103Height);
    block[0x16] = 8;  // character cell
    block[0x17] = 16;
    block[0x18] = 1;  // planes
    block[0x19] = 8;  // bits per pixel
    block[0x1A] = 1;  // banks
    block[0x1B] = 4;  // packed pixel
    block[0x1C] = 0;  // bank size
    // A page takes 800 * 600 = 480000 bytes. With 1 MB, two whole pages fit and the field holds 1.
    block[0x1D] =
        uint8_t(machine_.video_memory_size() / (uint32_t(kMode103BytesPerLine) * kMode103Height) -
                1);  // image pages - 1
    block[0x1E] = 1;
    for (int i = 0; i < 256; ++i) machine_.write8(at + i, block[i]);
    r.ax = kVbeOk;
}

void VideoBios::set_vbe_mode(Regs& r) {
    // Drops only bit 15, the request to keep video memory. Bit 14 asks for a linear frame buffer
    // and stays in the number, so 8103h is accepted and 4103h is refused.
    uint16_t mode = r.bx & 0x7FFF;
    bool keep = r.bx & 0x8000;
    if (mode != kGraphicsMode && mode != kTextMode) {
        r.ax = kVbeFailed;
        return;
    }
    set_mode(mode, keep);
    r.ax = kVbeOk;
}

void VideoBios::window_control(Regs& r) {
    // Reached through vbe and through the far call, so the failure setting is tested here too.
    // Only window A, BL = 0, exists.
    if (vbe_fails(0x05) || r.bl() != 0) {
        r.ax = kVbeFailed;
        return;
    }
    switch (r.bh()) {
        case 0x00: {
            // Computed in 64 bits because a large DX times a large granularity can pass 32 bits
            // and wrap into range. With 64 KB units and 1 MB of memory, DX = 15 gives 983040 and
            // passes, while 16 gives 1048576 and is refused.
            uint64_t offset = uint64_t(r.dx) * granularity_bytes();
            if (offset >= machine_.video_memory_size()) {
                r.ax = kVbeFailed;
                return;
            }
            // Counts accepted moves only; a refused position has already returned.
            ++window_moves_;
            set_window(r.dx);
            r.ax = kVbeOk;
            break;
        }
        case 0x01:
            r.dx = window_position_;
            r.ax = kVbeOk;
            break;
        default:
            r.ax = kVbeFailed;
            break;
    }
}

// --- state save and restore ----------------------------------------------------

uint16_t VideoBios::state_size(uint16_t mask) {
    // Bits above 3 add nothing. Mask 05h gives 64 + 832 = 896 bytes.
    uint16_t size = 0;
    for (int part = 0; part < 4; ++part)
        if (mask & (1u << part)) size = uint16_t(size + kStateParts[part].size);
    return size;
}

void VideoBios::state(Regs& r) {
    uint16_t mask = r.cx & 0x0F;
    // Taken before the switch, because the size query overwrites BX with its answer.
    uint32_t at = FarPtr{r.bx, r.es}.linear();
    switch (r.dl()) {
        case 0x00:
            // Rounds up to whole 64-byte blocks: mask 05h, 896 bytes, reports 14.
            r.bx = uint16_t((state_size(mask) + 63) / 64);
            r.ax = kVbeOk;
            break;
        case 0x01:
            r.ax = save_state(mask, at) ? kVbeOk : kVbeFailed;
            break;
        case 0x02:
            r.ax = restore_state(mask, at) ? kVbeOk : kVbeFailed;
            break;
        default:
            r.ax = kVbeFailed;
            break;
    }
}

// Packs the chosen parts one after another, so where a part lies depends on the mask: the DAC part
// is at 64 with mask 05h but at 128 with 07h. A restore therefore needs the mask of the save.
bool VideoBios::save_state(uint16_t mask, uint32_t at) {
    const uint8_t* bda = machine_.linear_ptr(kBda);
    for (int part = 0; part < 4; ++part) {
        if (!(mask & (1u << part))) continue;
        const StatePart& p = kStateParts[part];
        // Zeroes the whole part first, so that gaps between its fields do not keep what the
        // program's buffer held before.
        for (uint32_t i = 0; i < p.size; ++i) machine_.write8(at + i, 0);
        machine_.write8(at, uint8_t(p.tag[0]));
        machine_.write8(at + 1, uint8_t(p.tag[1]));
        switch (part) {
            case 0:
                machine_.write16(at + 2, mode_);
                break;
            case 1:
                // The 30 bytes go to offsets 2 to 31 and end just below the second group at 32. A
                // longer first range would run into it.
                for (uint32_t i = 0; i < kBdaVideoCount; ++i)
                    machine_.write8(at + 2 + i, bda[kBdaVideoFirst + i]);
                for (uint32_t i = 0; i < kBdaEgaCount; ++i)
                    machine_.write8(at + 32 + i, bda[kBdaEgaFirst + i]);
                break;
            case 2:
                machine_.write8(at + 2, dac_write_index_);
                machine_.write8(at + 3, dac_read_index_);
                machine_.write8(at + 4, dac_component_);
                machine_.write8(at + 5, dac_reading_ ? 1 : 0);
                machine_.write8(at + 6, pel_mask_);
                for (uint32_t i = 0; i < 768; ++i) machine_.write8(at + kDacPartTable + i, dac_[i]);
                break;
            case 3:
                machine_.write16(at + 2, window_position_);
                machine_.write16(at + 4, config_.granularity_kb);
                break;
        }
        at += p.size;
    }
    return true;
}

bool VideoBios::restore_state(uint16_t mask, uint32_t at) {
    // Check every part first, so that a wrong buffer changes nothing.
    uint32_t pos = at;
    // Walks the same packed layout as save_state. A buffer saved with mask 05h and restored with
    // 07h fails at offset 64, where BD is expected and DA is found.
    for (int part = 0; part < 4; ++part) {
        if (!(mask & (1u << part))) continue;
        const StatePart& p = kStateParts[part];
        if (machine_.read8(pos) != uint8_t(p.tag[0]) ||
            machine_.read8(pos + 1) != uint8_t(p.tag[1]))
            return false;
        if (part == 0) {
            // The tag alone does not vouch for the number, and mode_ may only hold one of these
            // two.
            uint16_t mode = machine_.read16(pos + 2);
            if (mode != kTextMode && mode != kGraphicsMode) return false;
        }
        pos += p.size;
    }
    uint8_t* bda = machine_.linear_ptr(kBda);
    for (int part = 0; part < 4; ++part) {
        if (!(mask & (1u << part))) continue;
        switch (part) {
            case 0:
                // Sets the number alone, without set_mode, so video memory, palette, data area and
                // window are not reset; the last three come back through their own parts if the
                // mask includes them.
                mode_ = machine_.read16(at + 2);
                break;
            case 1:
                for (uint32_t i = 0; i < kBdaVideoCount; ++i)
                    bda[kBdaVideoFirst + i] = machine_.read8(at + 2 + i);
                for (uint32_t i = 0; i < kBdaEgaCount; ++i)
                    bda[kBdaEgaFirst + i] = machine_.read8(at + 32 + i);
                break;
            case 2:
                dac_write_index_ = machine_.read8(at + 2);
                dac_read_index_ = machine_.read8(at + 3);
                // Keeps the component at 0 to 2, since the port handlers use it to index dac_
                // without a check.
                dac_component_ = machine_.read8(at + 4) % 3;
                dac_reading_ = machine_.read8(at + 5) != 0;
                pel_mask_ = machine_.read8(at + 6);
                // The mask restores the 6-bit rule even if the program has changed the buffer
                // since the save.
                for (uint32_t i = 0; i < 768; ++i)
                    dac_[i] = machine_.read8(at + kDacPartTable + i) & 0x3F;
                ++dac_version_;
                break;
            case 3:
                // Goes through set_window so that the mapping moves along with the stored
                // position.
                set_window(machine_.read16(at + 2));
                break;
        }
        at += kStateParts[part].size;
    }
    return true;
}

// --- DAC ports -----------------------------------------------------------------

uint8_t VideoBios::dac_port_read(uint16_t port) {
    switch (port) {
        case 0x3C6:
            return pel_mask_;
        case 0x3C7:  // DAC state: 3 after a read index was set, 0 after a write index
            return dac_reading_ ? 0x03 : 0x00;
        case 0x3C8:
            return dac_write_index_;
        // The four claimed ports leave only 3C9h for this case.
        default: {  // 3C9h: the next component of the read index
            uint8_t v = dac_[3 * dac_read_index_ + dac_component_];
            // The index steps on after blue and wraps from 255 to 0 as a byte. After 5 is written
            // to 3C7h, three reads return the colour of register 5 and the fourth the red of
            // register 6.
            if (++dac_component_ == 3) {
                dac_component_ = 0;
                ++dac_read_index_;
            }
            return v;
        }
    }
}

void VideoBios::dac_port_write(uint16_t port, uint8_t value) {
    switch (port) {
        case 0x3C6:
            pel_mask_ = value;
            break;
        case 0x3C7:
            dac_read_index_ = value;
            // Reads and writes share one component counter, so setting either index starts again
            // at red and drops a colour left half done.
            dac_component_ = 0;
            dac_reading_ = true;
            break;
        case 0x3C8:
            dac_write_index_ = value;
            dac_component_ = 0;
            dac_reading_ = false;
            break;
        default:  // 3C9h
            dac_[3 * dac_write_index_ + dac_component_] = value & 0x3F;
            // Goes up for each byte, so a full colour written through the port raises it by three,
            // and a refresh between bytes can see a partly changed colour.
            ++dac_version_;
            if (++dac_component_ == 3) {
                dac_component_ = 0;
                ++dac_write_index_;
            }
            break;
    }
}

}  // namespace pc
