#!/bin/sh
# clang-tidy's bugprone-* and performance-* checks (.clang-tidy) over the
# project's own sources, with the compile commands of configured builds:
# BUILD_DIR (the default preset) for everything it compiles, FUZZ_BUILD_DIR
# (the fuzz preset) for the fuzz targets, which only it compiles.
#   tools/check_tidy.sh [BUILD_DIR [FUZZ_BUILD_DIR]]   (default build build-fuzz)
# Exit status 0 when clean, 1 on a finding or a file that does not compile.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
fuzz_build=${2:-build-fuzz}
if [ ! -f "$build/compile_commands.json" ]; then
    echo "no $build/compile_commands.json: configure first (cmake --preset default)" >&2
    exit 1
fi
jobs=$(nproc 2>/dev/null || echo 2)
log="$build/clang-tidy.log"
status=0

# tidy DB_DIR FILE_REGEX: findings in this tree's headers count too, those
# in system headers (gtest, SDL) do not.
# GCC's own options (the vectoriser's cost model) are dropped from the
# compile commands: clang does not know them.
tidy() {
    db=$(mktemp -d)
    sed 's/ -fvect-cost-model=[a-z-]*//g' "$1/compile_commands.json" >"$db/compile_commands.json"
    run-clang-tidy -quiet -j "$jobs" -p "$db" -header-filter="^$root/" "$2" >>"$log" 2>&1 || status=1
    rm -rf "$db"
}
: >"$log"
# tests/build holds sources that must not compile; what a build folder
# generates is no source of this tree's.
tidy "$build" "^$root/(?!tests/build/|build[^/]*/)"
if [ -f "$fuzz_build/compile_commands.json" ]; then
    tidy "$fuzz_build" "^$root/fuzz/"
else
    echo "note: no $fuzz_build/compile_commands.json (cmake --preset fuzz): fuzz/ not checked"
fi
# clang-tidy colours its output whatever the terminal; the log is for reading.
sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -vE '^[0-9]+ warnings? generated\.$|^clang-tidy-[0-9]+ ' || true
if [ "$status" -ne 0 ]; then
    echo "clang-tidy: findings above (full log: $log)"
    exit 1
fi
echo "clang-tidy: no findings"
