// The host's memory for the PC (pc::HostMemory): anonymous mappings, video
// memory in 2 MB pages where the kernel has them, and a clear that hands
// the pages back to the kernel (they read as zeros and come back only
// where they are written again).
#pragma once

#include "platform/machine.h"

namespace host {

pc::HostMemory& system_host_memory();

}  // namespace host
