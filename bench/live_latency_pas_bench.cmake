# freqtide-pas on the emulated PC, fed by the sound server it plays into.
pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
target_link_libraries(${name} PRIVATE freqtide_program_pas freqtide_host PkgConfig::PULSE_SIMPLE)
