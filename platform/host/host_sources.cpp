/*
 * Sends a spec to the file reader or to live capture; `clock` matters only to capture.
 */
#include "platform/host/host_sources.h"

#include "platform/host/file_input.h"
#include "platform/host/live_input.h"

namespace host {

std::unique_ptr<Source> open_host_source(const SourceSpec& spec, pc::ClockMode clock,
                                         std::string* error, int card_bits) {
    if (spec.kind == SourceSpec::Kind::File)
        return open_file_source(spec.name, ResampledFile::Mode::Ahead, error, card_bits);
    // Whatever is not File lands here, and anything but Monitor opens as a microphone, so callers
    // must sort out synthesised kinds first.
    return open_capture_source(spec.name, spec.kind == SourceSpec::Kind::Monitor, clock, error,
                               card_bits);
}

const CaptureFifo* host_capture_fifo(const pc::AudioInput* input) {
    return capture_fifo_of(input);
}

}  // namespace host
