#!/bin/sh
# The fast clock: a run depends only on its inputs. The same run twice
# saves the same screen, byte for byte, for each program and for sources
# that are computed, drawn from a seeded generator or read from a file.
#   fast_clock_test.sh SB_PROGRAM PAS_PROGRAM WORK_DIR
set -u
SB=$1 PAS=$2 WORK=$3
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
failures=0
sox -n -r 44100 -c 2 -b 16 music.flac synth 4 sine 300-6000 sine 5000 vol 0.5 || exit 1

# shot PROGRAM INPUT DIR: one run that saves shot.gif in DIR.
shot() {
    mkdir -p "$3"
    (cd "$3" && env -u DISPLAY -u WAYLAND_DISPLAY FREQTIDE_INPUT="$2" FREQTIDE_CLOCK=fast \
        FREQTIDE_VIDEO=none FREQTIDE_KEYS="{wait 3000}Gshot.gif{Enter}{wait 500}q" \
        "$1" </dev/null >out.txt 2>err.txt)
}

# The saved file, whatever case the program gave its name.
gif() { find "$1" -maxdepth 1 -iname shot.gif | head -n 1; }

n=0
for input in "demo" "noise:0.3" "sweep:200:8000:1.5|tone:1000" "file:$WORK/music.flac"; do
    for prog in "$SB" "$PAS"; do
        n=$((n + 1))
        shot "$prog" "$input" "run$n-a"
        a=$?
        shot "$prog" "$input" "run$n-b"
        b=$?
        name="$(basename "$prog") FREQTIDE_INPUT=$input"
        if [ $a -ne 0 ] || [ $b -ne 0 ]; then
            echo "FAIL: $name: status $a and $b: $(cat "run$n-a/err.txt")"
            failures=$((failures + 1))
        elif [ ! -s "$(gif "run$n-a")" ]; then
            echo "FAIL: $name: no GIF saved"
            failures=$((failures + 1))
        elif ! cmp -s "$(gif "run$n-a")" "$(gif "run$n-b")"; then
            echo "FAIL: $name: two runs saved different screens"
            failures=$((failures + 1))
        fi
    done
done

# Different inputs do give different screens (the comparison can fail).
if cmp -s "$(gif run1-a)" "$(gif run3-a)"; then
    echo "FAIL: demo and noise saved the same screen"
    failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || exit 1
echo "fast clock runs repeat exactly"
