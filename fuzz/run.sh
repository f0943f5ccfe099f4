#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan, build-fuzz/) and
# runs each for SECONDS seconds from its seed corpus in fuzz/corpus/.
#   fuzz/run.sh [SECONDS] [TARGET...]
# Exit status 0 when no target found anything, 1 on a finding or a failed
# build, 77 when clang or its fuzzer runtime is missing (a skip).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-20}
[ $# -gt 0 ] && shift
targets=${*:-"state_file_sb state_file_pas switches blaster key_script gif_writer startup_sb startup_pas"}
build="$root/build-fuzz"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6

if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
    echo "SKIPPED: clang is not installed (apt-get install -y clang libclang-rt-14-dev)"
    exit 77
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' \
    > "$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>"$probe/err"; then
    echo "SKIPPED: clang cannot link libFuzzer (apt-get install -y libclang-rt-14-dev):"
    cat "$probe/err"
    exit 77
fi

echo "== configuring and building the fuzz targets in $build"
mkdir -p "$build"
log="$build/build.log"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFREQTIDE_FUZZ=ON -DFREQTIDE_TESTS=OFF -DFREQTIDE_BENCH=OFF >"$log" 2>&1 ||
    { cat "$log"; exit 1; }
for t in $targets; do
    cmake --build "$build" --target "fuzz_$t" -j "$jobs" >>"$log" 2>&1 ||
        { tail -n 80 "$log"; echo "build of fuzz_$t failed"; exit 1; }
done

failed=""
for t in $targets; do
    work="$build/corpus/$t"
    artifacts="$build/artifacts"
    mkdir -p "$work" "$artifacts"
    dict=""
    [ -f "fuzz/$t.dict" ] && dict="-dict=fuzz/$t.dict"
    case $t in state_file_*) [ -f fuzz/state_file.dict ] && dict="-dict=fuzz/state_file.dict" ;; esac
    echo "== fuzz_$t for ${seconds}s"
    # New inputs go to the work corpus; the committed seeds are only read.
    # shellcheck disable=SC2086
    if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=4096 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" $dict \
        "$work" "fuzz/corpus/$t" >"$build/$t.log" 2>&1; then
        grep -E '^(stat::number_of_executed_units|Done)' "$build/$t.log" || true
    else
        tail -n 60 "$build/$t.log"
        echo "fuzz_$t FOUND A FAULT: input saved under $artifacts/$t-*"
        failed="$failed $t"
    fi
done
if [ -n "$failed" ]; then
    echo "findings in:$failed"
    exit 1
fi
echo "no findings in: $targets"
