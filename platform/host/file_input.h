// A sound file (or a stream: a FIFO, a pipe, standard input) as a card
// hears it, decoded by libsndfile and resampled to the card's rate.
#pragma once

#include <memory>
#include <string>

#include "platform/host/file_frames.h"
#include "platform/host/source.h"

namespace host {

// Null and `error` set when the file cannot be read or holds no sound.
// `card_bits`: the sample size of the card that hears it (the resampler's
// quality).
std::unique_ptr<Source> open_file_source(const std::string& path, ResampledFile::Mode mode,
                                         std::string* error, int card_bits = 16);

// A sound file as a card hears it: what make_source opens for a file, with
// Ahead. A stream is read in step with the card whatever `mode` says.
std::unique_ptr<pc::AudioInput> open_file_input(const std::string& path, ResampledFile::Mode mode,
                                                std::string* error, int card_bits = 16);

}  // namespace host
