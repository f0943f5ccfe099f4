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

}  // namespace

PasDriver::PasDriver(Machine& m, const PasConfig& config) : Device(m), config_(config) {
    shadow_ = FarPtr{kShadowOffset, layout::kDriverSeg};
    table_ = FarPtr{kTableOffset, layout::kDriverSeg};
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
                if (slot < kSlots) ++calls_[slot];
                switch (slot) {
                    case 0:  // set level: BX level, CX mixer, DX channel
                        set_level(r.cx, r.dx, uint8_t(r.bx));
                        break;
                    case 2:  // set filter: BX value
                        filter_ = r.bx;
                        break;
                    case 4:  // read level: CX mixer, DX channel -> BX
                        r.bx = level(r.cx, r.dx);
                        break;
                    case 6:  // read filter -> BX
                        r.bx = filter_;
                        break;
                    default:
                        r.bx = kDriverVersion;
                        break;
                }
            });
        uint32_t at = table_.linear() + uint32_t(slot) * 4;
        machine_.write16(at, fn.offset);
        machine_.write16(at + 2, fn.segment);
    }
    reset();
}

void PasDriver::reset() {
    // The levels the driver's set-up program left behind.
    output_.fill(75);
    input_.fill(50);
    filter_ = 65;
    calls_.fill(0);
    uint8_t* shadow = machine_.ptr(shadow_);
    std::fill(shadow, shadow + kShadowSize, uint8_t(0));
    shadow[0x0C] = 0x31;
    shadow[0x12] = 0x09;
}

std::array<uint8_t, 14>& PasDriver::mixer(uint16_t mixer_number) {
    return mixer_number == 0x40 ? input_ : output_;
}
const std::array<uint8_t, 14>& PasDriver::mixer(uint16_t mixer_number) const {
    return mixer_number == 0x40 ? input_ : output_;
}

uint8_t PasDriver::level(uint16_t mixer_number, uint16_t channel) const {
    if (channel >= 14) return 0;
    return mixer(mixer_number)[channel];
}

void PasDriver::set_level(uint16_t mixer_number, uint16_t channel, uint8_t value) {
    if (channel >= 14) return;
    mixer(mixer_number)[channel] = std::min<uint8_t>(value, 100);
}

double PasDriver::input_gain(int side) const {
    // External 3/10, CD 4/11, microphone 5/12.
    int base = side == 0 ? 3 : 10;
    return (input_[base] + input_[base + 1] + input_[base + 2]) / 150.0;
}

void PasDriver::multiplex(Regs& r) {
    if (r.ah() != 0xBC) {
        machine_.call_interrupt_handler(old_multiplex_, r);
        return;
    }
    switch (r.al()) {
        case 0x00:  // presence: BX XOR CX XOR DX = 'MV'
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
        default:
            break;
    }
}

}  // namespace pc
