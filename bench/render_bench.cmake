target_link_libraries(${name} PRIVATE freqtide_prog_sb)
