# giflib's encoder is the reference the GIF writer is timed against.
find_library(GIF_LIB gif REQUIRED)
target_link_libraries(${name} PRIVATE freqtide_export ${GIF_LIB})
