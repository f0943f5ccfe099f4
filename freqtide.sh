#!/bin/sh
# freqtide quick start.
#   ./freqtide.sh run    install what is missing, build, start freqtide-sb
#   ./freqtide.sh test   install what is missing, build, run the test suite
# Further verbs: build, test-asan (the suite under ASan+UBSan), fuzz (the
# libFuzzer targets, 15 s each), check-format (clang-format), format (apply
# it), check-tidy (clang-tidy), bench (the performance report), deps (every
# package any verb needs). Each verb installs only what it needs.
set -eu
cd "$(dirname "$0")"

PACKAGES="build-essential cmake ninja-build pkg-config git \
libsdl2-dev libsndfile1-dev libsamplerate0-dev libsoxr-dev \
libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev libgif-dev giflib-tools \
python3 python3-pil sox xvfb xauth xdotool x11-apps imagemagick"
FUZZ_PACKAGES="clang libclang-rt-14-dev"
TIDY_PACKAGES="clang-tidy"
FORMAT_PACKAGES="git clang-format"

missing_packages() {
    for p in "$@"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || printf '%s ' "$p"
    done
}

# deps [PACKAGE...]: installs those of the packages that are missing
# (default: the build and test packages).
deps() {
    [ $# -gt 0 ] || set -- $PACKAGES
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

build() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$(jobs)"
}

# shellcheck disable=SC2086
case "${1:-run}" in
    deps) deps $PACKAGES $FUZZ_PACKAGES $TIDY_PACKAGES $FORMAT_PACKAGES ;;
    build) deps; build default ;;
    run)
        deps
        build default
        exec ./build/freqtide-sb
        ;;
    test)
        deps
        build default
        ctest --preset default -j "$(jobs)"
        ;;
    test-asan)
        deps
        build asan
        ctest --preset asan -j "$(jobs)"
        ;;
    fuzz)
        deps $PACKAGES $FUZZ_PACKAGES
        build fuzz
        ctest --preset fuzz -j "$(jobs)"
        ;;
    check-format)
        deps $FORMAT_PACKAGES
        exec ./tools/check_format.sh
        ;;
    format)
        deps $FORMAT_PACKAGES
        git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i
        ;;
    check-tidy)
        # The compile commands of the default and fuzz builds (no source is
        # generated, so configuring is enough).
        deps $PACKAGES $FUZZ_PACKAGES $TIDY_PACKAGES
        cmake --preset default >/dev/null
        cmake --preset fuzz >/dev/null
        exec ./tools/check_tidy.sh build build-fuzz
        ;;
    bench)
        deps
        build default
        exec ./bench/run build
        ;;
    *)
        echo "usage: $0 [run|test|test-asan|fuzz|check-format|format|check-tidy|build|bench|deps]" >&2
        exit 2
        ;;
esac
