// The signals a run can synthesise: silence, a tone, a sweep, white noise
// and the demo, computed at whatever rate the card asks for.
#pragma once

#include <memory>

#include "platform/host/config.h"
#include "platform/host/source.h"

namespace host {

// The generator `spec` names; null for a kind that is not synthesised.
std::unique_ptr<Source> make_generator(const SourceSpec& spec);

}  // namespace host
