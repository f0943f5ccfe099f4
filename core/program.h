// The program's entry, as the DOS C runtime calls it.
#pragma once

int freqtide_main(int argc, char** argv, char** envp);
