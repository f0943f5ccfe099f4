#!/bin/sh
# freqtide quick start.
#   ./freqtide.sh run    install what the programs need, build them, start freqtide-sb
#   ./freqtide.sh test   install the test tools too, build everything, run the test suite
#   ./freqtide.sh web    build the programs for a browser tab and serve the page on localhost
# Further verbs: build (only the two programs), test-asan (the suite under
# ASan+UBSan), fuzz (the libFuzzer targets, 15 s each), check-format
# (clang-format), format (apply it), check-tidy (clang-tidy), bench (the
# performance report), deps (every package any verb needs). Each verb
# installs only what it needs.
set -eu
cd "$(dirname "$0")"

# What the two programs need to build and run.
RUN_PACKAGES="build-essential cmake ninja-build pkg-config \
libsdl2-dev libx11-dev libsndfile1-dev libsoxr-dev"
# What the tests and benchmarks add (a sound server of their own among them,
# and an emulator of a processor without AVX2).
TEST_PACKAGES="git libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev libgif-dev giflib-tools \
python3 python3-pil sox xvfb xauth xdotool x11-apps imagemagick \
pulseaudio pulseaudio-utils libpulse-dev pipewire pipewire-pulse wireplumber dbus qemu-user"
# The browser build (Debian's emscripten) and its tests in Debian's
# chromium, driven through puppeteer-core from npm (tests/web's lockfile).
WEB_PACKAGES="emscripten python3"
BROWSER_TEST_PACKAGES="chromium sox python3-pil"
FUZZ_PACKAGES="clang libclang-rt-14-dev"
TIDY_PACKAGES="clang-tidy"
FORMAT_PACKAGES="git clang-format"

missing_packages() {
    for p in "$@"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || printf '%s ' "$p"
    done
}

# deps [PACKAGE...]: installs those of them that are missing (without
# arguments: every package any verb needs).
deps() {
    [ $# -gt 0 ] || set -- $RUN_PACKAGES $TEST_PACKAGES $WEB_PACKAGES $BROWSER_TEST_PACKAGES \
        $FUZZ_PACKAGES $TIDY_PACKAGES $FORMAT_PACKAGES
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

# npm for the browser tests' packages: Debian's, unless a node that brings
# its own is installed.
npm_packages() {
    command -v npm >/dev/null 2>&1 || deps npm
    (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
}

# Emscripten's tools run under node and find Debian's acorn there.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"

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

# shellcheck disable=SC2086
case "${1:-run}" in
    deps) deps ;;
    build) deps $RUN_PACKAGES; build_programs ;;
    run)
        deps $RUN_PACKAGES
        build_programs
        exec ./build/freqtide-sb
        ;;
    web)
        # The page and the two programs as WebAssembly, served on this
        # machine only; open the address it prints in a browser.
        deps $WEB_PACKAGES
        cmake --preset web >/dev/null
        cmake --build --preset web -j "$(jobs)"
        port=${FREQTIDE_WEB_PORT:-8000}
        echo "freqtide: open http://localhost:$port/ in a browser (Ctrl-C stops the server)"
        exec python3 -m http.server "$port" --bind 127.0.0.1 --directory build-web/site
        ;;
    test)
        # The suite builds the web preset itself (its first browser test).
        deps $RUN_PACKAGES $TEST_PACKAGES $WEB_PACKAGES $BROWSER_TEST_PACKAGES
        npm_packages
        build default -DFREQTIDE_BENCH=ON
        ctest --preset default -j "$(jobs)"
        ;;
    test-asan)
        deps $RUN_PACKAGES $TEST_PACKAGES $WEB_PACKAGES $BROWSER_TEST_PACKAGES
        npm_packages
        build asan
        ctest --preset asan -j "$(jobs)"
        ;;
    fuzz)
        # The fuzz preset builds only the fuzz targets (no test binaries).
        deps $RUN_PACKAGES $TEST_PACKAGES $FUZZ_PACKAGES
        cmake --preset fuzz >/dev/null
        cmake --build --preset fuzz -j "$(jobs)"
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
        deps $RUN_PACKAGES $TEST_PACKAGES $FUZZ_PACKAGES $TIDY_PACKAGES
        cmake --preset default -DFREQTIDE_TESTS=ON -DFREQTIDE_BENCH=ON >/dev/null
        cmake --preset fuzz >/dev/null
        exec ./tools/check_tidy.sh build build-fuzz
        ;;
    bench)
        deps $RUN_PACKAGES $TEST_PACKAGES
        build default -DFREQTIDE_BENCH=ON
        exec ./bench/run build
        ;;
    *)
        echo "usage: $0 [run|test|web|test-asan|fuzz|check-format|format|check-tidy|build|bench|deps]" >&2
        exit 2
        ;;
esac
