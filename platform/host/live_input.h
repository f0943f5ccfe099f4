// A host capture device (a microphone, or what an output plays) through
// SDL, with the queue that hands its sound to the card.
#pragma once

#include <memory>
#include <string>

#include "platform/host/capture_fifo.h"
#include "platform/host/source.h"
#include "platform/machine.h"

namespace host {

// `monitor`: `name` is an output ("" the default one), and what it plays
// is recorded. Null and `error` set when the device cannot be opened.
// `card_bits`: the sample size of the card that hears it.
std::unique_ptr<Source> open_capture_source(std::string name, bool monitor, pc::ClockMode clock,
                                            std::string* error, int card_bits = 16);

// The queue behind a capture source; null for any other input.
const CaptureFifo* capture_fifo_of(const pc::AudioInput* input);

}  // namespace host
