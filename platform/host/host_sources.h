// The sources a host itself brings behind FREQTIDE_INPUT: a sound file, a
// microphone, an output's sound. Each host has its own: natively libsndfile
// and SDL (host/host_sources.cpp); in a page the browser's files and
// microphone (web/page_sources.cpp).
#pragma once

#include <memory>
#include <string>

#include "platform/host/config.h"
#include "platform/host/source.h"

namespace host {

class CaptureFifo;

// A source of `spec`'s kind (File, Mic or Monitor), or null and `error`;
// resampled as finely as a card of `card_bits` can tell.
std::unique_ptr<Source> open_host_source(const SourceSpec& spec, pc::ClockMode clock,
                                         std::string* error, int card_bits);
// The capture queue behind one of the host's live inputs, or null (not a
// live input, or a host whose capture keeps a queue of its own).
const CaptureFifo* host_capture_fifo(const pc::AudioInput* input);

}  // namespace host
