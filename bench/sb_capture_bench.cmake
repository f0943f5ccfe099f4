# The whole freqtide-sb program on the emulated PC, headless.
target_link_libraries(${name} PRIVATE freqtide_program_sb freqtide_host)
