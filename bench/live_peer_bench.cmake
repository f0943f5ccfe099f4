# The live peer: SDL capture and FFTW, nothing of ours (a main of its own).
pkg_check_modules(FFTW3F_PEER REQUIRED IMPORTED_TARGET fftw3f)
target_link_libraries(${name} PRIVATE PkgConfig::FFTW3F_PEER PkgConfig::SDL2)
