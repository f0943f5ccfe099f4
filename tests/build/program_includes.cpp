// Compiled as program code by the build checks in tests/CMakeLists.txt: with
// PROGRAM_INCLUDE naming a header of the emulated PC's devices or of the host
// side it must fail to compile; with the program's own view of the PC it
// compiles.
#include PROGRAM_INCLUDE

int program_includes_check() {
    return 0;
}
