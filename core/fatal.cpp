#include "core/fatal.h"

#include "dos/dosrt.h"
#include "dos/program_data.h"

namespace {
using Cleanup = void (*)();
PROGRAM_STATE Cleanup fatal_cleanup = nullptr;
}  // namespace

void set_fatal_cleanup(void (*cleanup)()) {
    fatal_cleanup = cleanup;
}

void fatal_exit(const char* message) {
    // The text screen comes back before the message, so that it is seen.
    if (fatal_cleanup) fatal_cleanup();
    dosrt::printf("%s\n", message);
    dosrt::exit(1);
}
