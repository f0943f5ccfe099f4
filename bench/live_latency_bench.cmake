# freqtide-sb on the emulated PC, fed by the sound server it plays into; the
# same bench built for freqtide-pas in mono.
pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
target_link_libraries(${name} PRIVATE freqtide_program_sb freqtide_host PkgConfig::PULSE_SIMPLE)
add_executable(live_latency_pas_bench ${src})
target_include_directories(live_latency_pas_bench PRIVATE ${FREQTIDE_PROGRAM_INCLUDE}
                           ${CMAKE_SOURCE_DIR})
target_compile_definitions(live_latency_pas_bench PRIVATE FREQTIDE_LATENCY_PAS)
target_link_libraries(live_latency_pas_bench PRIVATE freqtide_program_pas freqtide_host
                      PkgConfig::PULSE_SIMPLE)
