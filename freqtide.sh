#!/bin/sh
# freqtide quick start.
#   ./freqtide.sh run    install what the programs need, build them, start freqtide-sb
#   ./freqtide.sh test   install the test tools too, build everything, run the whole test suite
# Further verbs: build (only the two programs), test-asan (the suite under
# ASan+UBSan), bench (the performance report), deps (every package only).
set -eu
cd "$(dirname "$0")"

# What the two programs need to build and run.
RUN_PACKAGES="build-essential cmake ninja-build pkg-config \
libsdl2-dev libsndfile1-dev libsamplerate0-dev libsoxr-dev"
# What the tests, benchmarks and fuzz targets add.
TEST_PACKAGES="git libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev libgif-dev giflib-tools \
python3 python3-pil sox xvfb xauth xdotool x11-apps imagemagick clang libclang-rt-14-dev"

missing_packages() {
    for p in "$@"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || printf '%s ' "$p"
    done
}

# deps [PACKAGE...]: installs those of them that are missing (without
# arguments: every package, the test tools included).
deps() {
    [ $# -gt 0 ] || set -- $RUN_PACKAGES $TEST_PACKAGES
    missing=$(missing_packages "$@")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" = 0 ]; then
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        # shellcheck disable=SC2086
        apt-get install -y -qq $missing
    else
        echo "freqtide needs these Debian packages; run as root:"
        echo "  apt-get install -y $missing"
        exit 1
    fi
}

jobs() {
    n=$(nproc 2>/dev/null || echo 2)
    echo "$n"
}

# build PRESET [CMAKE-ARGS...]: everything the preset holds, tests included
# (a `run` before may have switched them off in the same build folder).
build() {
    preset=$1
    shift
    cmake --preset "$preset" -DFREQTIDE_TESTS=ON "$@" >/dev/null
    cmake --build --preset "$preset" -j "$(jobs)"
}

# Only the two programs: no test or benchmark is configured or built.
build_programs() {
    cmake --preset default -DFREQTIDE_TESTS=OFF -DFREQTIDE_BENCH=OFF >/dev/null
    cmake --build --preset default -j "$(jobs)" --target freqtide-sb freqtide-pas
}

case "${1:-run}" in
    deps) deps ;;
    build) deps $RUN_PACKAGES; build_programs ;;
    run)
        deps $RUN_PACKAGES
        build_programs
        exec ./build/freqtide-sb
        ;;
    test)
        deps $RUN_PACKAGES $TEST_PACKAGES
        build default -DFREQTIDE_BENCH=ON
        ctest --preset default -j "$(jobs)"
        ;;
    test-asan)
        deps $RUN_PACKAGES $TEST_PACKAGES
        build asan
        ctest --preset asan -j "$(jobs)"
        ;;
    bench)
        deps $RUN_PACKAGES $TEST_PACKAGES
        build default -DFREQTIDE_BENCH=ON
        exec ./bench/run build
        ;;
    *)
        echo "usage: $0 [run|test|test-asan|build|bench|deps]" >&2
        exit 2
        ;;
esac
