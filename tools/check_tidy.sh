#!/bin/sh
# clang-tidy's bugprone-* and performance-* checks (.clang-tidy) over the
# project's own sources, with the compile commands of a configured build.
#   tools/check_tidy.sh [BUILD_DIR]      (default build/, the default preset)
# Exit status 0 when clean, 1 on a finding or a file that does not compile.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
if [ ! -f "$build/compile_commands.json" ]; then
    echo "no $build/compile_commands.json: configure first (cmake --preset default)" >&2
    exit 1
fi
jobs=$(nproc 2>/dev/null || echo 2)
# Headers of this tree only: findings in system headers (gtest, SDL) are not ours.
run-clang-tidy -quiet -j "$jobs" -p "$build" -header-filter="^$root/" "^$root/" \
    >"$build/clang-tidy.log" 2>&1 && status=0 || status=$?
# clang-tidy colours its output whatever the terminal; the log is for reading.
sed 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" | grep -vE '^[0-9]+ warnings? generated\.$|^clang-tidy-[0-9]+ ' || true
if [ "$status" -ne 0 ]; then
    echo "clang-tidy: findings above (full log: $build/clang-tidy.log)"
    exit 1
fi
echo "clang-tidy: no findings"
