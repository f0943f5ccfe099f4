// Start-up, the normal end, the ending on error and Ctrl-Break.
#pragma once

#include "core/fatal.h"

int on_ctrl_break();
// Back to the power-on state of every program global (tests run the
// program many times in one process).
void reset_program_state();
// Start-up up to the analysis loop: state file, switches, buffers, tables,
// capture, graphics mode, palette, panel and axis.
void start_program(int argc, char** argv, char** envp);
// The normal end: capture stopped, the text screen back, the banner.
void end_program();
