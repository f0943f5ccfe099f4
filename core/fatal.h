// The ending on error: one way out for every part of the program.
#pragma once

// Puts back what capture and the graphics mode took (through the cleanup
// the program set), prints the message and a line end and ends the program
// with exit status 1.
[[noreturn]] void fatal_exit(const char* message);
// What fatal_exit puts back before the message is printed; null for nothing.
void set_fatal_cleanup(void (*cleanup)());
