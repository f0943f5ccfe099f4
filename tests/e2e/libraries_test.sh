#!/bin/sh
# The shared libraries a run maps: SDL2 (and the fifty it brings), Xlib and
# libsndfile only when the run uses them, libsoxr never. A headless run
# with a computed signal maps none of them; a file maps the decoder, not
# SDL2; the microphone's device list maps SDL2. Each run
# still does its work (a saved screen, status 0).
#   libraries_test.sh SB_PROGRAM PAS_PROGRAM WORK_DIR
set -u
SB=$1 PAS=$2 WORK=$3
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
failures=0
sox -n -r 44100 -c 1 -b 16 sound.wav synth 2 sine 1000 || exit 1

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# run NAME INPUT KEYS: one headless run with the loader's list of files.
run() {
    mkdir -p "$1"
    (cd "$1" && env -u DISPLAY -u WAYLAND_DISPLAY FREQTIDE_INPUT="$2" FREQTIDE_CLOCK=fast \
        FREQTIDE_VIDEO=none FREQTIDE_KEYS="$3" LD_DEBUG=files LD_DEBUG_OUTPUT="$WORK/$1/ld" \
        "$prog" </dev/null >out.txt 2>err.txt)
}

# mapped NAME LIBRARY: whether the run NAME loaded LIBRARY.
mapped() { cat "$WORK/$1"/ld.* 2>/dev/null | grep -q "file=$2"; }

for prog in "$SB" "$PAS"; do
    p=$(basename "$prog")
    run "$p-tone" "tone:1000" "{wait 2000}Gshot.gif{Enter}{wait 500}q" ||
        fail "$p tone: status $?: $(cat "$p-tone/err.txt")"
    [ -n "$(find "$p-tone" -maxdepth 1 -iname shot.gif)" ] || fail "$p tone: no GIF saved"
    for lib in libSDL2 libX11 libsndfile libsoxr libasound libpulse; do
        if mapped "$p-tone" "$lib"; then fail "$p tone: $lib was loaded"; fi
    done
    mapped "$p-tone" "libstdc++" || fail "$p tone: the loader's list is empty"

    run "$p-file" "file:$WORK/sound.wav" "{wait 1000}q" ||
        fail "$p file: status $?: $(cat "$p-file/err.txt")"
    mapped "$p-file" libsndfile || fail "$p file: libsndfile was not loaded"
    # The file is resampled by the programs' own resampler.
    for lib in libSDL2 libsoxr; do
        if mapped "$p-file" "$lib"; then fail "$p file: $lib was loaded"; fi
    done
done

# The device list asks SDL2 for its capture devices.
(cd "$WORK" && env -u DISPLAY -u WAYLAND_DISPLAY FREQTIDE_INPUT=list SDL_AUDIODRIVER=dummy \
    LD_DEBUG=files LD_DEBUG_OUTPUT="$WORK/list-ld" "$SB" </dev/null >list.txt 2>list-err.txt)
cat "$WORK"/list-ld.* 2>/dev/null | grep -q "file=libSDL2" || fail "the device list did not load SDL2"

if [ $failures -gt 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "libraries: all checks passed"
