// Boots the emulated PC for one of the two programs and runs it.
#pragma once

#include <memory>
#include <string>

#include "platform/machine.h"

namespace host {

enum class Card { SoundBlaster, ProAudioSpectrum };
using ProgramMain = int (*)(int argc, char** argv, char** envp);

// Reads the run configuration from the environment (FREQTIDE_*), builds the
// machine with `card`, connects the host side, runs `program` as a DOS
// program and returns its exit status. A bad configuration value is refused
// before anything starts: one message naming the variable, status 2.
int boot(Card card, ProgramMain program, int argc, char** argv, char** envp);

}  // namespace host
