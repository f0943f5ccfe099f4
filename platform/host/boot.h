// Boots the emulated PC for one of the two programs and runs it.
#pragma once

#include <memory>
#include <string>

#include "platform/machine.h"

namespace host {

enum class Card { SoundBlaster, ProAudioSpectrum };
// The status of a run that went well but lost a file it was asked for (an
// input/output error, as in sysexits.h).
constexpr int kHostFileLost = 74;
// What the loader starts: the program's start-up code, with the registers
// an executable starts with (pc::Dos::entry_registers) and its command line.
using ProgramEntry = int (*)(const pc::Regs& entry, int argc, char** argv);

// Reads the run configuration from the environment (FREQTIDE_*), builds the
// machine with `card`, connects the host side, runs `program` as a DOS
// program and returns its exit status. A bad configuration value is refused
// before anything starts: one message naming the variable, status 2. A
// fault of the machine (its build included) is one message and status 70.
// The bus trace goes to FREQTIDE_TRACE's file when the run ends, however it
// ends. A screenshot or the trace that cannot be written is one message
// and, for a run that would otherwise end with 0, status kHostFileLost.
int boot(Card card, ProgramEntry program, int argc, char** argv, char** envp);

}  // namespace host
