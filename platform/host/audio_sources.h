// The sound sources behind FREQTIDE_INPUT. Each is a pc::AudioInput that a
// card pulls at its own sample clock: synthesised signals are computed at
// the rate asked for, files and the microphone are resampled to it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_input.h"
#include "platform/host/capture_fifo.h"
#include "platform/host/config.h"
#include "platform/machine.h"

namespace host {

// Builds the input for `spec`. With the fast clock a microphone delivers
// what has arrived and pads with silence; with the realtime clock its drift
// against the emulated clock is absorbed. Returns null and sets `error`
// when a file or device cannot be opened. `card_bits`: the sample size of
// the card that hears it (files and devices are resampled to what it
// resolves).
std::unique_ptr<pc::AudioInput> make_audio_input(const InputSpec& spec, pc::ClockMode clock,
                                                 std::string* error, int card_bits = 16);

// What the inputs had to say about the run (a capture device that went
// away), one line each, said once the inputs are gone; taken once.
std::vector<std::string> take_run_notes();

// Single sources, for tests and for the builder above.
std::unique_ptr<pc::AudioInput> make_source(const SourceSpec& spec, pc::ClockMode clock,
                                            std::string* error);

// The queue behind a microphone input (null for any other input): for
// measurements of the live path.
const CaptureFifo* capture_fifo(const pc::AudioInput* input);

// Amplitude a synthesised sinusoid keeps at `rate`: full up to 48% of the
// rate, fading to nothing at the Nyquist frequency, as a card's input filter
// would (so a sweep does not fold back from the top of the band).
double band_gain(double hz, double rate);

}  // namespace host
