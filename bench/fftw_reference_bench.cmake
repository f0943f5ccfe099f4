# A whole command, timed by bench/run beside sox: its own main, FFTW and
# libsndfile.
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
target_link_libraries(${name} PRIVATE PkgConfig::FFTW3F PkgConfig::SNDFILE)
