target_link_libraries(${name} PRIVATE freqtide_program_sb freqtide_host)
