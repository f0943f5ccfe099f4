#pragma once

#include <cstdint>

// Reads one key and carries out its command; 0 when the program is to end.
int16_t handle_key();
// One key as the command table sees it: a character, or 256 + scan code.
int16_t read_key_code();
