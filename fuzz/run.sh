#!/bin/sh
# Builds the libFuzzer targets with the fuzz preset (clang, ASan + UBSan, in
# build-fuzz/) and runs each for SECONDS from its seeds in fuzz/corpus/,
# through their CTest tests (label fuzz), all at once.
#   fuzz/run.sh [SECONDS] [TARGET...]     (default 15 s, every target)
# Exit status 0 when no target found anything, else non-zero; a finding is
# saved under build-fuzz/fuzz/artifacts/. SECONDS stays in build-fuzz's cache
# until the next `cmake --preset fuzz`, which sets it back to 15.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-15}
[ $# -gt 0 ] && shift
jobs=$(nproc 2>/dev/null || echo 2)

cmake --preset fuzz -DFREQTIDE_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build --preset fuzz -j "$jobs"
if [ $# -gt 0 ]; then
    ctest --preset fuzz -j "$jobs" -R "^fuzz_($(echo "$*" | tr ' ' '|'))\$"
else
    ctest --preset fuzz -j "$jobs"
fi
