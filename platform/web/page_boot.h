// Boots the emulated PC in a page for one of the two programs: the run
// configuration comes from the environment the page sets (the same
// FREQTIDE_* words as natively, taken from the page's address), the picture
// goes to the canvas and the files to the page's directory.
#pragma once

#include "platform/host/boot.h"

namespace web {

int boot(host::Card card, host::ProgramEntry program, int argc, char** argv);

}  // namespace web
