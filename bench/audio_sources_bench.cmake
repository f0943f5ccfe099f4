# The synthesised inputs on their own.
target_link_libraries(${name} PRIVATE freqtide_host)
