// The program's entry, as the DOS C runtime calls it, and which program this
// build is.
#pragma once

#include "dos/types.h"

#if defined(FREQTIDE_PAS)
constexpr bool kPasBuild = true;
#else
constexpr bool kPasBuild = false;
#endif

int freqtide_main(int argc, char** argv, char** envp);
// What the loader starts: the C runtime's start-up, then freqtide_main.
int freqtide_entry(const pc::Regs& entry, int argc, char** argv);
