# FFTW's single-precision real FFT is the reference the fixed-point FFT is
# timed against.
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
target_link_libraries(${name} PRIVATE freqtide_analysis freqtide_host PkgConfig::FFTW3F)
