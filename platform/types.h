// Basic types of the emulated PC: the register record and far pointers it
// shares with the program, and virtual time.
#pragma once

#include <cstdint>

#include "dos/types.h"

namespace pc {

// Virtual time in nanoseconds since power-on.
using Ticks = int64_t;
constexpr Ticks kMicrosecond = 1000;
constexpr Ticks kMillisecond = 1000 * kMicrosecond;
constexpr Ticks kSecond = 1000 * kMillisecond;

}  // namespace pc
