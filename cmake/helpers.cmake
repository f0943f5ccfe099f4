# A library of the program: it sees the program's include root only.
function(freqtide_program_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${FREQTIDE_PROGRAM_INCLUDE})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()
