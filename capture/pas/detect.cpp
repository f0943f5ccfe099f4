/*
 * Probes I/O bases for the card and keeps what it learns in pas_card. ensure_pas_card chooses the
 * register shadow table once, then calls detect_pas_card as long as no board is recorded. That
 * walks the candidate bases through attempt, which gives up at once when the resident driver does
 * not answer.
 */
#include "capture/pas/detect.h"

#include <cstring>

#include "capture/pas/driver.h"
#include "dos/pc.h"
#include "dos/program_data.h"

PROGRAM_STATE DetectedPasCard pas_card = {0, 0xFFFF, 1, 7, nullptr};

namespace {

constexpr uint16_t kInterruptControl = 0x0B8B;
constexpr uint16_t kProbeEF = 0xEF8B;
constexpr uint16_t kProbeFF = 0xFF8B;
constexpr uint16_t kBases[] = {0x388, 0x384, 0x38C, 0x288};

// Used when the driver offers no table of its own.
PROGRAM_STATE uint8_t private_shadow[kShadowSize] = {0, 0, 0,    0, 0, 0, 0, 0, 0,   0,
                                                     0, 0, 0x31, 0, 0, 0, 0, 0, 0x09};
PROGRAM_STATE bool shadow_chosen = false;

int board_type(uint16_t masked) {
    switch (masked) {
        case 0x0000:
            return 0;
        case 0x0600:
            return 1;
        case 0x0641:
            return 2;
        case 0x0640:
            return 3;
        default:
            return -1;
    }
}

int32_t attempt(uint16_t base, uint16_t* features) {
    // XOR with this offset moves a register numbered at base 0x388 to the base tried: 0x384 gives
    // 0x0C, so 0x0B8B becomes 0x0B87.
    uint16_t offset = uint16_t(base ^ 0x388);
    if (!driver_present()) return -1;
    driver_dma_and_irq(&pas_card.dma_channel, &pas_card.irq);

    uint16_t port = uint16_t(kInterruptControl ^ offset);
    uint8_t first = pc::inp(port);
    if (first == 0xFF) return -1;
    pc::outp(port, uint8_t(first ^ 0xE0));
    uint8_t back = pc::inp(port);
    // Restored before the comparison, so a port that did take the write is left as it was found.
    pc::outp(port, first);
    // A genuine card keeps its version bits whatever is written.
    if (back != first) return -1;

    uint16_t version = first >> 5;
    uint16_t word = 0;
    if (version != 0) {
        word |= kFeatureNewBoard;
        uint8_t ff = pc::inp(uint16_t(kProbeFF ^ offset));
        uint8_t ef = pc::inp(uint16_t(kProbeEF ^ offset));
        if (ef & 0x04) word |= 0x0200;
        if (ef & 0x08) word |= 0x0040;
        if (ff & 0x04) word |= 0x0004;
        if ((word & 0x0040) && !(word & 0x0004)) word |= 0x0001;
    }
    // With version bits set, ef = 0x0C and ff = 0 make the word 0x0641, hence type 2; bit 0x0004
    // is masked out here.
    int type = board_type(word & 0x0641);
    if (type < 0) return -2;
    pas_card.port_xor = offset;
    pas_card.feature_word = word;
    *features = word;
    return int32_t((version << 8) | type);
}

}  // namespace

int32_t detect_pas_card(uint16_t base, uint16_t* features) {
    if (base != 0) return attempt(base, features);
    int32_t result = -1;
    for (uint16_t b : kBases) {
        result = attempt(b, features);
        if (result >= 0) return result;
    }
    // With no base accepted, this is the code from the last one tried, 0x288.
    return result;
}

uint8_t* ensure_pas_card() {
    if (!shadow_chosen) {
        shadow_chosen = true;
        pas_card.shadow = private_shadow;
        if (driver_present()) {
            pc::FarPtr table = driver_shadow_table();
            if (!table.is_null()) pas_card.shadow = pc::far_to_ptr<uint8_t>(table);
        }
    }
    // A failed search leaves 0xFFFF in place, so the next call probes again; the returned table
    // does not tell whether a card was found.
    if (pas_card.feature_word == 0xFFFF) {
        uint16_t features = 0;
        detect_pas_card(0, &features);
    }
    return pas_card.shadow;
}
