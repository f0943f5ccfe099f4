# The program's layers: which of its libraries may reach which, through its
# own links or through those of a library it links (docs/ARCHITECTURE.md
# draws the same picture). Lowest first; a library reaches nothing that is
# not in its list, in particular no other program library above it,
# no host library and no system library.
#
#   cmake -DGRAPH=FILE [-DEXTRA="LIBRARY TARGET"] -P program_layers.cmake
#
# FILE is the target graph the build declares, one line per target: its
# name, then the targets and libraries it links (tests/build/CMakeLists.txt
# writes it at configure time). EXTRA adds one link, to show that a link
# against the layers is refused.
cmake_minimum_required(VERSION 3.25)

set(pc freqtide_dos_api freqtide_pc)  # the PC's entry points, headers only
set(may_freqtide_runtime ${pc})
set(may_freqtide_state freqtide_runtime ${pc})
set(may_freqtide_display freqtide_state ${may_freqtide_state})
set(may_freqtide_analysis freqtide_display ${may_freqtide_display})
set(may_freqtide_export freqtide_display ${may_freqtide_display})
set(may_freqtide_capture_sb freqtide_state ${may_freqtide_state})
set(may_freqtide_capture_pas freqtide_state ${may_freqtide_state})
set(may_core freqtide_analysis freqtide_export freqtide_display ${may_freqtide_display})
set(may_freqtide_core_sb freqtide_capture_sb ${may_core})
set(may_freqtide_core_pas freqtide_capture_pas ${may_core})
set(libraries freqtide_runtime freqtide_state freqtide_display freqtide_analysis freqtide_export
    freqtide_capture_sb freqtide_capture_pas freqtide_core_sb freqtide_core_pas)

# --- the declared graph: links_<id> -------------------------------------------
if(NOT DEFINED GRAPH)
  message(FATAL_ERROR "usage: cmake -DGRAPH=FILE [-DEXTRA=\"LIBRARY TARGET\"] -P program_layers.cmake")
endif()
file(STRINGS ${GRAPH} lines)
if(DEFINED EXTRA AND NOT EXTRA STREQUAL "")
  list(APPEND lines "${EXTRA}")
endif()
foreach(line IN LISTS lines)
  separate_arguments(words UNIX_COMMAND "${line}")
  if(NOT words)
    continue()
  endif()
  list(POP_FRONT words name)
  list(APPEND targets ${name})
  string(MAKE_C_IDENTIFIER "${name}" id)
  list(APPEND links_${id} ${words})
endforeach()

# --- every program library against its list -------------------------------------
set(faults "")
foreach(library IN LISTS libraries)
  string(MAKE_C_IDENTIFIER "${library}" id)
  if(NOT library IN_LIST targets)
    string(APPEND faults "\n  ${library} is not in the target graph")
    continue()
  endif()
  # The PC only through dos_api, which links it without its include root.
  if(freqtide_pc IN_LIST links_${id})
    string(APPEND faults "\n  ${library} may not link freqtide_pc itself (only dos_api does)")
  endif()
  # A walk of everything the library reaches, with the way it got there.
  set(todo ${library})
  set(seen ${library})
  set(way_${id} ${library})
  while(todo)
    list(POP_FRONT todo target)
    string(MAKE_C_IDENTIFIER "${target}" tid)
    foreach(next IN LISTS links_${tid})
      if(next IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${next})
      list(APPEND todo ${next})
      string(MAKE_C_IDENTIFIER "${next}" nid)
      set(way_${nid} "${way_${tid}} -> ${next}")
      if(NOT next IN_LIST may_${library})
        string(APPEND faults "\n  ${library} may not reach ${next} (${way_${nid}})")
      endif()
    endforeach()
  endwhile()
endforeach()

# A program library the rules do not know has no layer yet.
foreach(line IN LISTS lines)
  separate_arguments(words UNIX_COMMAND "${line}")
  foreach(word IN LISTS words)
    if(word MATCHES "^freqtide_(runtime|state|display|analysis|export|capture|core)"
       AND NOT word IN_LIST libraries)
      string(APPEND faults "\n  ${word} has no layer in program_layers.cmake")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "the target graph breaks the program's layers:${faults}")
endif()
list(LENGTH libraries count)
message(STATUS "the ${count} program libraries reach only their layers' libraries")
