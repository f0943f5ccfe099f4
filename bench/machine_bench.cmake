# The machine's port path on a bare board, and the whole freqtide-sb program
# on the emulated PC, headless, with the bus trace off and on.
target_link_libraries(${name} PRIVATE freqtide_program_sb freqtide_host)
