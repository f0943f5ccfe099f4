// Where everything sits on the 800 x 600 screen: the information panel, the
// help screen, the frequency axis, the strips and the fields that key
// commands redraw.
#pragma once

#include <cstdint>

extern int16_t marker_step;
extern int16_t marker_period;

// (fft_length / 2) * pixel_height.
int16_t strip_height();
// 599 for the lower strip; 594 - strip_height() for the upper stereo strip.
int16_t strip_base(int16_t strip);  // strip 0 lower, 1 upper
// The three rows just above a strip carry the one-second marks; the lower
// strip's marks start at strip_base(0) - strip_height().

void draw_info_panel();
void draw_help_screen();
void draw_frequency_axis();

// Single fields that key commands redraw (each clears its box, then draws).
void draw_window_field();
void draw_palette_field();
void draw_accel_field();
void draw_achieved_rate_field();  // "(%4.1f)"; nothing when no block completed
void clear_achieved_rate_field();
void draw_gain_field();
void draw_scale_field();
void draw_mode_field();
void draw_strip_labels();  // clears and draws both strip labels (stereo)
void draw_level_fields();  // freqtide-pas: the Mic, Ext and CD numbers
void clear_prompt_line();
// A message on the prompt line at x for kPromptMessageMs or until a key,
// which is read and dropped; the line is clear again afterwards.
constexpr uint32_t kPromptMessageMs = 3000;
void show_prompt_message(uint16_t x, const char* text);
