// Code linked as one program library (tests/build/CMakeLists.txt) that takes
// PROBE_SYMBOL from PROBE_HEADER, a library above or beside its layer: its
// link must fail with an undefined reference to the symbol.
#include PROBE_HEADER

const void* program_links_probe() {
    return reinterpret_cast<const void*>(&PROBE_SYMBOL);
}
