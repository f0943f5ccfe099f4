// The program's power-on state: every global defined PROGRAM_STATE
// (dos/program_data.h), as the program image holds it before it first runs.
#pragma once

// Puts every PROGRAM_STATE global back to its power-on value (the program
// starts again on a new machine; memory of an earlier run is not touched).
void restore_power_on_state();
