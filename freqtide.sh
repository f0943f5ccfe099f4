#!/bin/sh
# freqtide quick start.
#   ./freqtide.sh run    install what the programs need, build them, start freqtide-sb
#   ./freqtide.sh test   install the test tools too, build everything, run the test suite
#   ./freqtide.sh web    build the programs for a browser tab and serve the page on localhost
# Further verbs: build (only the two programs), test-asan (the suite under
# ASan+UBSan), fuzz (the libFuzzer targets, 15 s each), check-format
# (clang-format), format (apply it), check-tidy (clang-tidy), bench (the
# performance report), package (the Debian package, built, checked and
# installed into a fresh root), deps [PACKAGE...] (every package any verb
# needs, or those). Each verb installs only what it needs.
set -eu
cd "$(dirname "$0")"

# What the two programs need to build and run.
RUN_PACKAGES="build-essential cmake ninja-build pkg-config \
libsdl2-dev libx11-dev libsndfile1-dev libsoxr-dev zlib1g-dev libpipewire-0.3-dev"
# What the tests and benchmarks add (a sound server of their own among them,
# and an emulator of a processor without AVX2).
TEST_PACKAGES="git libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev libgif-dev giflib-tools \
python3 python3-pil sox xvfb xauth xdotool x11-apps imagemagick optipng \
pulseaudio pulseaudio-utils libpulse-dev qemu-user \
pipewire pipewire-pulse wireplumber dbus-daemon"
# The browser build (Debian's emscripten) and its tests in Debian's
# chromium and firefox-esr, driven through puppeteer-core from npm (tests/web's
# lockfile); web_bench.js puts the native window beside them under Xvfb.
WEB_PACKAGES="emscripten python3 dpkg-dev"
BROWSER_TEST_PACKAGES="chromium firefox-esr sox python3-pil"
# The Debian package: its build, lintian, and a fresh root to install it
# into (the suite's package test too); the install tree's checks.
PACKAGE_PACKAGES="debhelper dpkg-dev fakeroot lintian debootstrap"
INSTALL_CHECK_PACKAGES="desktop-file-utils appstream man-db"
FUZZ_PACKAGES="clang libclang-rt-14-dev"
TIDY_PACKAGES="clang-tidy"
FORMAT_PACKAGES="git clang-format"

missing_packages() {
    for p in "$@"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || printf '%s ' "$p"
    done
}

# deps [PACKAGE...]: installs those of them that are missing (without
# arguments: every package any verb needs). One line says what comes and
# how much; apt's and dpkg's own output goes to a log, shown only when the
# install fails.
DEPS_LOG=build/deps.log
deps() {
    [ $# -gt 0 ] || set -- $RUN_PACKAGES $TEST_PACKAGES $WEB_PACKAGES $BROWSER_TEST_PACKAGES \
        $FUZZ_PACKAGES $TIDY_PACKAGES $FORMAT_PACKAGES $PACKAGE_PACKAGES $INSTALL_CHECK_PACKAGES
    missing=$(missing_packages "$@")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" = 0 ]; then
        export DEBIAN_FRONTEND=noninteractive
        mkdir -p "$(dirname "$DEPS_LOG")"
        : >"$DEPS_LOG"
        apt-get update >>"$DEPS_LOG" 2>&1 || apt_failed "apt-get update"
        # What apt would do, from its own summary (in English to be read).
        # shellcheck disable=SC2086
        plan=$(LC_ALL=C apt-get install --assume-no $missing 2>&1 || true)
        printf '%s\n' "$plan" >>"$DEPS_LOG"
        printf '%s\n' "$plan" | grep -q '^E: ' && apt_failed "apt-get install"
        count=$(printf '%s\n' "$plan" | sed -n 's/.* \([0-9]*\) newly installed.*/\1/p')
        get=$(printf '%s\n' "$plan" | sed -n 's/^Need to get \([0-9.,]* [kMG]*B\).*/\1/p')
        disk=$(printf '%s\n' "$plan" | sed -n 's/^After this operation, \([0-9.,]* [kMG]*B\) of additional.*/\1/p')
        echo "freqtide: installing ${count:-the} Debian packages (${get:-nothing} to download," \
            "${disk:-no more} on disk); apt's output in $DEPS_LOG"
        # shellcheck disable=SC2086
        apt-get install -y $missing >>"$DEPS_LOG" 2>&1 || apt_failed "apt-get install"
    else
        echo "freqtide needs these Debian packages; run as root:"
        echo "  apt-get install -y $missing"
        exit 1
    fi
}

apt_failed() {
    echo "freqtide: $1 failed; the end of $DEPS_LOG:" >&2
    tail -n 30 "$DEPS_LOG" >&2
    exit 1
}

# npm for the browser tests' packages: Debian's, unless a node that brings
# its own is installed. Without the npm registry only the browser tests
# fail (each names what is missing); every other test still runs.
npm_packages() {
    command -v npm >/dev/null 2>&1 || deps npm
    log=build/npm.log
    mkdir -p build
    if ! (cd tests/web && npm ci --no-audit --no-fund --loglevel=error) >"$log" 2>&1; then
        echo "freqtide: npm ci in tests/web failed (see $log): the browser tests will fail" \
            "for want of puppeteer-core; the other tests run"
    fi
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
    deps)
        shift
        deps "$@"
        ;;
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
        deps $RUN_PACKAGES $TEST_PACKAGES $WEB_PACKAGES $BROWSER_TEST_PACKAGES \
            $PACKAGE_PACKAGES $INSTALL_CHECK_PACKAGES
        npm_packages
        build default -DFREQTIDE_BENCH=ON
        ctest --preset default -j "$(jobs)"
        ;;
    test-asan)
        deps $RUN_PACKAGES $TEST_PACKAGES $WEB_PACKAGES $BROWSER_TEST_PACKAGES \
            $PACKAGE_PACKAGES $INSTALL_CHECK_PACKAGES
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
    package)
        # The Debian package: built from a copy of the source, checked by
        # lintian, installed into a fresh Debian 12 root and run there
        # (build/package/: the .deb, lintian's report, the logs).
        deps $RUN_PACKAGES $PACKAGE_PACKAGES python3-pil
        exec sh tests/debian/package_test.sh . build/package build/fresh-root
        ;;
    bench)
        deps $RUN_PACKAGES $TEST_PACKAGES
        build default -DFREQTIDE_BENCH=ON
        exec ./bench/run build
        ;;
    *)
        echo "usage: $0 [run|test|web|test-asan|fuzz|check-format|format|check-tidy|build|bench|package|deps]" >&2
        exit 2
        ;;
esac
