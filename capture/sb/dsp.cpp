#include "capture/sb/dsp.h"

#include <cstdio>

#include "core/fatal.h"
#include "dos/dosrt.h"
#include "dos/pc.h"
#include "dos/program_data.h"

PROGRAM_STATE uint16_t dsp_reset_port = 0x226;
PROGRAM_STATE uint16_t dsp_read_data_port = 0x22A;
PROGRAM_STATE uint16_t dsp_write_port = 0x22C;
PROGRAM_STATE uint16_t dsp_read_status_port = 0x22E;

namespace {

// Set once a write wait has failed: the program is on its way out, and the
// capture stop that follows must not wait (and fail) again.
PROGRAM_STATE bool write_wait_failed = false;

}  // namespace

void dsp_set_base(uint16_t base) {
    dsp_reset_port = uint16_t(base + 0x6);
    dsp_read_data_port = uint16_t(base + 0xA);
    dsp_write_port = uint16_t(base + 0xC);
    dsp_read_status_port = uint16_t(base + 0xE);
}

int16_t dsp_reset() {
    pc::outp(dsp_reset_port, 1);
    dosrt::delay_us(kDspResetPulseUs);
    pc::outp(dsp_reset_port, 0);
    // Each try is at least one bus cycle (about 1 us), so 200 tries give a
    // DSP well over the 20-odd us it takes to answer.
    for (int tries = 0; tries < 200; ++tries) {
        if ((pc::inp(dsp_read_status_port) & 0x80) && pc::inp(dsp_read_data_port) == 0xAA) {
            dsp_set_time_constant(0xA5);
            return 0xA5;
        }
    }
    return 0;
}

void dsp_write(uint8_t value) {
    if (write_wait_failed) return;
    if (pc::inp(dsp_write_port) & 0x80) {
        const uint32_t start = dosrt::clock_ms();
        while (pc::inp(dsp_write_port) & 0x80) {
            if (dosrt::clock_ms() - start > kDspWriteTimeoutMs) {
                write_wait_failed = true;
                char message[80];
                std::snprintf(message, sizeof message,
                              "Soundblaster DSP at 0x%04x does not take commands.",
                              unsigned(dsp_write_port - 0xC));
                fatal_exit(message);
            }
        }
    }
    pc::outp(dsp_write_port, value);
}

void dsp_set_time_constant(uint16_t time_constant) {
    dsp_write(0x40);
    dsp_write(uint8_t(time_constant));
}

void dsp_speaker(int16_t on) {
    dsp_write((on & 1) ? 0xD1 : 0xD3);
}

void dsp_start_input(int16_t direction, uint16_t length_minus_1) {
    dsp_write(direction == 0 ? 0x24 : 0x14);
    dsp_write(uint8_t(length_minus_1 & 0xFF));
    dsp_write(uint8_t(length_minus_1 >> 8));
}

uint8_t time_constant_for_rate(int32_t rate) {
    if (rate < 1) rate = 1;
    return uint8_t(256 - 1000000 / rate);
}
