// The card's mixer, reached through the resident driver's function table:
// the three recording input levels, the output channels silenced while
// capturing, and the filter value.
#pragma once

#include <cstdint>

#include "core/settings.h"
#include "dos/types.h"

struct MixerOps {
    pc::FarPtr slot[10];
};
extern MixerOps mixer_ops;

extern int16_t saved_output_left;
extern int16_t saved_output_right;
extern int16_t saved_filter;

enum class MixerInput : int16_t { microphone, external, cd };
enum class LevelDirection : int16_t { down, up };

void mixer_bind();
void mixer_set_level(int16_t level, int16_t mixer, int16_t channel);
int16_t mixer_get_level(int16_t mixer, int16_t channel);
void mixer_set_filter(int16_t value);
int16_t mixer_get_filter();
// Changes one input level by 5 within 0..100 on both its channels; the
// key command redraws the panel field.
void adjust_input_level(MixerInput input, LevelDirection direction);
// The steps of capture start and stop that concern the mixer.
void mixer_capture_start();
void mixer_capture_stop();
