/*
 * Puts a resident driver into the emulated machine as native routines behind real far addresses.
 * The program calls interrupt 2Fh, multiplex gives it the address of the function table, and calls
 * through that table set or read levels and the filter. Those values live in the card's mixer,
 * which the driver holds by reference, so the card has to outlive it; the driver itself keeps only
 * the table, the shadow bytes and call counts.
 */
#include "platform/pas_driver.h"

#include <algorithm>

#include "platform/memory_map.h"

namespace pc {

namespace {

constexpr uint16_t kShadowOffset = 0x0040;
constexpr uint16_t kTableOffset = 0x0080;
constexpr uint16_t kSignature = 0x4D56;
// Slots beyond the documented four answer with the driver's version.
constexpr uint16_t kDriverVersion = 0x0300;
// The levels its set-up program leaves.
constexpr uint8_t kSetUpOutput = 75;
constexpr uint8_t kSetUpInput = 50;
constexpr uint16_t kSetUpFilter = 65;

}  // namespace

PasDriver::PasDriver(Machine& m, const PasConfig& config, PasCard& card)
    : Device(m), config_(config), mixer_(card.mixer()) {
    shadow_ = FarPtr{kShadowOffset, layout::kDriverSeg};
    table_ = FarPtr{kTableOffset, layout::kDriverSeg};
    // Read before the vector is replaced below; otherwise multiplex would pass foreign calls back
    // to itself.
    old_multiplex_ = machine_.get_vector(0x2F);
    FarPtr entry = machine_.register_native(layout::kDriverSeg, "pas driver: int 2fh",
                                            [this](Regs& r) { multiplex(r); });
    machine_.set_vector(0x2F, entry);

    // The function table: far pointers, offset first.
    uint16_t entries = config_.driver_table_entries;
    for (int slot = 0; slot < entries; ++slot) {
        FarPtr fn = machine_.register_native(
            layout::kDriverSeg, "pas driver: function " + std::to_string(slot),
            [this, slot](Regs& r) {
                // The configured table may be longer than kSlots; the extra slots still answer but
                // are not counted.
                if (slot < kSlots) ++calls_[slot];
                switch (slot) {
                    case 0:  // set level: BX level, CX mixer, DX channel
                        set_level(r.cx, r.dx, uint8_t(r.bx));
                        break;
                    case 2:  // set filter: BX value
                        mixer_.set_filter(r.bx);
                        break;
                    case 4:  // read level: CX mixer, DX channel -> BX
                        r.bx = level(r.cx, r.dx);
                        break;
                    case 6:  // read filter -> BX
                        r.bx = mixer_.filter();
                        break;
                    default:
                        r.bx = kDriverVersion;
                        break;
                }
            });
        // Each entry takes four bytes, so slot 4 has its offset word at table offset 0x90 and its
        // segment at 0x92.
        uint32_t at = table_.linear() + uint32_t(slot) * 4;
        machine_.write16(at, fn.offset);
        machine_.write16(at + 2, fn.segment);
    }
    reset();
}

// Puts back the levels, filter, call counts and shadow bytes. The interrupt vector and function
// table are written only by the constructor, so they are not rebuilt here.
void PasDriver::reset() {
    for (uint16_t channel = 0; channel < PasMixer::kChannels; ++channel) {
        mixer_.set_level(PasMixer::kOutput, channel, kSetUpOutput);
        mixer_.set_level(PasMixer::kInput, channel, kSetUpInput);
    }
    mixer_.set_filter(kSetUpFilter);
    calls_.fill(0);
    uint8_t* shadow = machine_.ptr(shadow_);
    std::fill(shadow, shadow + kShadowSize, uint8_t(0));
    shadow[0x0C] = 0x31;
    shadow[0x12] = 0x09;
}

uint8_t PasDriver::level(uint16_t mixer_number, uint16_t channel) const {
    return mixer_.level(mixer_number, channel);
}

void PasDriver::set_level(uint16_t mixer_number, uint16_t channel, uint8_t value) {
    mixer_.set_level(mixer_number, channel, value);
}

uint16_t PasDriver::filter() const {
    return mixer_.filter();
}

double PasDriver::input_gain(int side) const {
    return mixer_.input_gain(side);
}

void PasDriver::multiplex(Regs& r) {
    if (r.ah() != 0xBC) {
        machine_.call_interrupt_handler(old_multiplex_, r);
        return;
    }
    switch (r.al()) {
        case 0x00:  // presence: BX XOR CX XOR DX = 'MV'
            // The caller must ask with 0x3F3F in BX, or the registers stay as they were. 0x6D76
            // XOR 0x2020 is already 0x4D56, so DX comes out as 0.
            if (r.bx == 0x3F3F) {
                r.bx = 0x6D76;
                r.cx = 0x2020;
                r.dx = uint16_t(0x6D76 ^ 0x2020 ^ kSignature);
            }
            break;
        case 0x01:  // version
            r.bx = kDriverVersion;
            break;
        case 0x02:  // shadow table at DX:BX
            r.ax = kSignature;
            r.dx = shadow_.segment;
            r.bx = shadow_.offset;
            break;
        case 0x03:  // function table at DX:BX, CX entries
            r.dx = table_.segment;
            r.bx = table_.offset;
            r.cx = config_.driver_table_entries;
            break;
        case 0x04:  // DMA channel and interrupt line
            r.set_bl(config_.dma);
            r.set_cl(config_.irq);
            break;
        // An unknown AL under AH=BCh returns with the registers unchanged and is not passed to the
        // old handler.
        default:
            break;
    }
}

}  // namespace pc
