// The Sound Blaster DSP commands that capture needs: reset and detect, the
// time constant, the speaker, 8-bit single-cycle DMA transfers.
#pragma once

#include <cstdint>

// The four DSP ports, derived from the base (preset for 0x220).
extern uint16_t dsp_reset_port;        // base + 0x6
extern uint16_t dsp_read_data_port;    // base + 0xA
extern uint16_t dsp_write_port;        // base + 0xC
extern uint16_t dsp_read_status_port;  // base + 0xE

// How long dsp_write waits for the DSP to take a byte before the program
// ends with a message.
constexpr uint32_t kDspWriteTimeoutMs = 100;
// The reset pulse; the DSP needs at least 3 us of it.
constexpr uint32_t kDspResetPulseUs = 10;

void dsp_set_base(uint16_t base);
// 0 when no DSP answered, otherwise 0xA5 (and the time constant is 0xA5).
int16_t dsp_reset();
// Waits until the DSP can take a byte, then writes it.
void dsp_write(uint8_t value);
void dsp_set_time_constant(uint16_t time_constant);
// Bit 0 set: speaker on; clear: off.
void dsp_speaker(int16_t on);
// Direction 0 input, otherwise output; the length is bytes minus 1.
void dsp_start_input(int16_t direction, uint16_t length_minus_1);
// 256 - 1000000 / rate, the division truncating.
uint8_t time_constant_for_rate(int32_t rate);
