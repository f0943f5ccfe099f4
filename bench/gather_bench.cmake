# freqtide-sb's gathering in gather_bench; the same source against the
# freqtide-pas build (16-bit stereo) in gather_bench_pas.
target_link_libraries(${name} PRIVATE freqtide_program_sb)
add_executable(${name}_pas ${src})
target_include_directories(${name}_pas PRIVATE ${FREQTIDE_PROGRAM_INCLUDE} ${CMAKE_SOURCE_DIR})
target_link_libraries(${name}_pas PRIVATE benchmark::benchmark freqtide_program_pas)
