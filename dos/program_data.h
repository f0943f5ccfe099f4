// Program data that goes back to its power-on value each time the program
// starts, as a DOS program's data segment does when it is loaded again. The
// definitions marked PROGRAM_STATE, with their constant initialisers, are
// the one description of that state; restore_power_on_state() puts all of
// it back. Tables and memory that the program builds once for itself and
// may keep are PROGRAM_CACHE. Every other writable global of the program is
// a fault (tests/build checks it).
#pragma once

#define PROGRAM_STATE constinit __attribute__((section("freqtide_state")))
#define PROGRAM_CACHE __attribute__((section("freqtide_cache")))
