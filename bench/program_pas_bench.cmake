# The whole freqtide-pas program on the emulated PC, headless.
target_link_libraries(${name} PRIVATE freqtide_program_pas freqtide_host)
