/*
 * Reads and sets mixer levels and the filter through a table of far routines taken from the
 * resident driver. Binding fills the table and must come first; capture start then saves the
 * current settings and silences the output, and capture stop puts them back. Without a driver,
 * calls reach a routine that does nothing.
 */
#include "capture/pas/mixer.h"

#include "capture/pas/driver.h"
#include "core/settings.h"
#include "dos/pc.h"
#include "dos/program_data.h"

PROGRAM_STATE MixerOps mixer_ops{};
PROGRAM_STATE int16_t saved_output_left = 0;
PROGRAM_STATE int16_t saved_output_right = 0;
PROGRAM_STATE int16_t saved_filter = 0;

namespace {

constexpr int16_t kInputMixer = 0x40;
constexpr int16_t kOutputMixer = 0x00;

PROGRAM_STATE int16_t bind_count = 0;
PROGRAM_STATE pc::FarPtr do_nothing{};

struct InputChannels {
    int16_t* level;
    int16_t left, right;
};

InputChannels channels_of(MixerInput input) {
    switch (input) {
        case MixerInput::external:
            return {&ext_level, 3, 10};
        case MixerInput::cd:
            return {&cd_level, 4, 11};
        default:
            return {&mic_level, 5, 12};
    }
}

void call_slot(int slot, pc::Regs& r) {
    // Before the first binding there is nothing to call.
    if (mixer_ops.slot[slot].is_null()) return;
    pc::call_far(mixer_ops.slot[slot], r);
}

}  // namespace

void mixer_bind() {
    // Only the first call binds; later ones just count.
    if (bind_count++ != 0) return;
    if (do_nothing.is_null())
        do_nothing = pc::make_far_routine("mixer: no operation", [](pc::Regs& r) { r.bx = 0; });
    // All slots are filled before the driver is asked, so each early return below leaves them
    // callable. The empty routine sets BX to 0, so level and filter reads give 0.
    for (auto& s : mixer_ops.slot) s = do_nothing;
    if (!driver_present()) return;
    uint16_t entries = 0;
    pc::FarPtr table = driver_function_table(&entries);
    if (table.is_null()) return;
    uint8_t* t = pc::far_to_ptr<uint8_t>(table);
    // Entries are four bytes, low byte first, offset before segment: 34 12 00 C0 is C000:1234.
    auto entry = [t](int i) {
        return pc::FarPtr{uint16_t(t[4 * i] | (t[4 * i + 1] << 8)),
                          uint16_t(t[4 * i + 2] | (t[4 * i + 3] << 8))};
    };
    // A table shorter than four entries would hand out whatever follows it.
    for (int i = 0; i < 4 && i < entries; ++i) mixer_ops.slot[i] = entry(i);
    if (entries > 4)
        for (int i = 4; i < 10 && i < entries; ++i) mixer_ops.slot[i] = entry(i);
}

void mixer_set_level(int16_t level, int16_t mixer, int16_t channel) {
    pc::Regs r;
    r.bx = uint16_t(level);
    r.cx = uint16_t(mixer);
    r.dx = uint16_t(channel);
    call_slot(0, r);
}

int16_t mixer_get_level(int16_t mixer, int16_t channel) {
    pc::Regs r;
    r.cx = uint16_t(mixer);
    r.dx = uint16_t(channel);
    // Stays 0 as the result if the slot is still null.
    r.bx = 0;
    call_slot(4, r);
    return int16_t(r.bx);
}

void mixer_set_filter(int16_t value) {
    pc::Regs r;
    r.bx = uint16_t(value);
    call_slot(2, r);
}

int16_t mixer_get_filter() {
    pc::Regs r;
    r.bx = 0;
    call_slot(6, r);
    return int16_t(r.bx);
}

// Moves in steps of 5 within 0 to 100, so 98 goes up to 100 and 3 down to 0. Both channels get the
// same level.
void adjust_input_level(MixerInput input, LevelDirection direction) {
    InputChannels c = channels_of(input);
    int16_t level = *c.level;
    if (direction == LevelDirection::down) {
        level = int16_t(level - 5);
        if (level < 0) level = 0;
    } else {
        level = int16_t(level + 5);
        if (level > 100) level = 100;
    }
    *c.level = level;
    mixer_set_level(level, kInputMixer, c.left);
    mixer_set_level(level, kInputMixer, c.right);
}

void mixer_capture_start() {
    // The inputs are read from one channel of each pair, and the first adjustment brings the other
    // to the same level.
    mic_level = int16_t(mixer_get_level(kInputMixer, 12) & 0xFF);
    ext_level = int16_t(mixer_get_level(kInputMixer, 10) & 0xFF);
    cd_level = int16_t(mixer_get_level(kInputMixer, 11) & 0xFF);
    saved_output_left = int16_t(mixer_get_level(kOutputMixer, 6) & 0xFF);
    saved_output_right = int16_t(mixer_get_level(kOutputMixer, 13) & 0xFF);
    saved_filter = mixer_get_filter();
    // The output is silenced only after both its levels are saved, or the stop would restore
    // zeros.
    mixer_set_level(0, kOutputMixer, 6);
    mixer_set_level(0, kOutputMixer, 13);
    // Scales the rate to the filter's value: 44100 gives 100 and 22050 gives 50.
    mixer_set_filter(int16_t(settings.sample_rate / 441));
}

// Relies on values saved by mixer_capture_start; before that they are zeros.
void mixer_capture_stop() {
    mixer_set_filter(saved_filter);
    mixer_set_level(saved_output_left, kOutputMixer, 6);
    mixer_set_level(saved_output_right, kOutputMixer, 13);
}
