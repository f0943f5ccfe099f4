#include "core/program_state.h"

#include <cstddef>
#include <cstring>

#include "dos/program_data.h"

// The linker gives the bounds of a section whose name is an identifier.
extern "C" char __start_freqtide_state[];  // NOLINT(bugprone-reserved-identifier): the linker's
extern "C" char __stop_freqtide_state[];   // NOLINT(bugprone-reserved-identifier): the linker's

namespace {

// Keeps the section in every link that restores it, marked or not.
PROGRAM_STATE char section_anchor = 0;

PROGRAM_CACHE char* power_on_image = nullptr;

size_t state_size() {
    return size_t(__stop_freqtide_state - __start_freqtide_state);
}

// Before any other initialiser of the program runs and before main: what
// the image holds now is every marked global's constant initialiser.
__attribute__((constructor(101))) void keep_power_on_image() {
    power_on_image = new char[state_size()];
    std::memcpy(power_on_image, __start_freqtide_state, state_size());
}

}  // namespace

void restore_power_on_state() {
    (void)section_anchor;
    std::memcpy(__start_freqtide_state, power_on_image, state_size());
}
