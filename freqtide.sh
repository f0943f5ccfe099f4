#!/bin/sh
# freqtide quick start.
#   ./freqtide.sh run    install what is missing, build, start freqtide-sb
#   ./freqtide.sh test   install what is missing, build, run the whole test suite
# Further verbs: build, test-asan (the suite under ASan+UBSan), bench (the
# performance report), deps (only the packages).
set -eu
cd "$(dirname "$0")"

PACKAGES="build-essential cmake ninja-build pkg-config git \
libsdl2-dev libx11-dev libsndfile1-dev libsoxr-dev \
libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev libgif-dev giflib-tools \
python3 python3-pil sox xvfb xauth xdotool x11-apps imagemagick clang libclang-rt-14-dev \
pulseaudio pulseaudio-utils libpulse-dev"

missing_packages() {
    for p in $PACKAGES; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || printf '%s ' "$p"
    done
}

deps() {
    missing=$(missing_packages)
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

case "${1:-run}" in
    deps) deps ;;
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
    bench)
        deps
        build default
        exec ./bench/run build
        ;;
    *)
        echo "usage: $0 [run|test|test-asan|build|bench|deps]" >&2
        exit 2
        ;;
esac
