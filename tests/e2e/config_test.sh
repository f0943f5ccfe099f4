#!/bin/sh
# The run configuration: every bad value is refused before anything starts,
# with one line on standard error that names the variable, and status 2;
# good values run.
#   config_test.sh SB_PROGRAM PAS_PROGRAM WORK_DIR
set -u
SB=$1 PAS=$2 WORK=$3
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
failures=0

# Runs a program with a clean FREQTIDE_* environment plus the assignments
# given; leaves status, stdout and stderr in $status, out.txt, err.txt.
run() {
    prog=$1
    shift
    env -u FREQTIDE_INPUT -u FREQTIDE_VIDEO -u FREQTIDE_CLOCK -u FREQTIDE_KEYS \
        -u FREQTIDE_SB -u FREQTIDE_PAS -u FREQTIDE_TRACE -u DISPLAY -u WAYLAND_DISPLAY "$@" "$prog" \
        </dev/null >out.txt 2>err.txt
    status=$?
}

fail() {
    echo "FAIL: $*"
    echo "  stdout: $(head -c 300 out.txt)"
    echo "  stderr: $(head -c 300 err.txt)"
    failures=$((failures + 1))
}

# refused PROGRAM VARIABLE VALUE [more assignments]
refused() {
    prog=$1 var=$2 value=$3
    shift 3
    run "$prog" "$var=$value" "$@"
    lines=$(wc -l <err.txt)
    if [ "$status" -ne 2 ]; then
        fail "$var=$value: status $status, not 2"
    elif [ "$lines" -ne 1 ]; then
        fail "$var=$value: $lines lines on stderr, not 1"
    elif ! grep -q "$var" err.txt; then
        fail "$var=$value: the message does not name $var"
    elif [ -s out.txt ]; then
        fail "$var=$value: the program started"
    fi
}

for prog in "$SB" "$PAS"; do
    refused "$prog" FREQTIDE_INPUT bogus
    refused "$prog" FREQTIDE_INPUT tone:440:7
    refused "$prog" FREQTIDE_INPUT "sweep:100:200"
    refused "$prog" FREQTIDE_INPUT "tone:440|silence|demo"
    refused "$prog" FREQTIDE_INPUT file:/nonexistent/sound.wav
    # No capture device: SDL cannot start an audio driver by that name.
    refused "$prog" FREQTIDE_INPUT mic SDL_AUDIODRIVER=no-such-driver
    refused "$prog" FREQTIDE_VIDEO vga
    # No display to be reached.
    refused "$prog" FREQTIDE_VIDEO window FREQTIDE_INPUT=silence
    refused "$prog" FREQTIDE_SCALE fractional FREQTIDE_INPUT=silence
    refused "$prog" FREQTIDE_CLOCK slow
    refused "$prog" FREQTIDE_KEYS "{Bogus}"
    # {eof} waits for a file's end; a tone has none.
    refused "$prog" FREQTIDE_KEYS "{eof}q" FREQTIDE_INPUT=tone:1000
    refused "$prog" FREQTIDE_KEYS "{wait soon}"
    refused "$prog" FREQTIDE_SB "A220 I5 Dx"
    refused "$prog" FREQTIDE_SB "A225"
    refused "$prog" FREQTIDE_PAS "V9"
    refused "$prog" FREQTIDE_PAS "NOSUCHWORD"
    refused "$prog" FREQTIDE_TRACE /nonexistent/trace.txt
    refused "$prog" FREQTIDE_TRACE .
    # The first bad variable is the one named, even with others set.
    refused "$prog" FREQTIDE_CLOCK slow FREQTIDE_SB=A220
done

# Good values: every kind of source runs to its end with the fast clock.
sox -n -r 22050 -c 2 -b 16 tone.wav synth 3 sine 1000 sine 3000 vol 0.5 || exit 1
for input in "tone:1000" "tone:440:0.9" "sweep:100:10000:2" "noise:0.1" "silence" "demo" \
    "file:tone.wav" "tone:500|noise" "file:tone.wav|demo"; do
    for prog in "$SB" "$PAS"; do
        run "$prog" FREQTIDE_INPUT="$input" FREQTIDE_CLOCK=fast FREQTIDE_VIDEO=none \
            FREQTIDE_KEYS="{wait 1500}q"
        if [ "$status" -ne 0 ]; then
            fail "FREQTIDE_INPUT=$input ($(basename "$prog")): status $status"
        elif [ -s err.txt ]; then
            fail "FREQTIDE_INPUT=$input ($(basename "$prog")): something on stderr"
        fi
    done
done

# The card settings reach the emulated machine: the program's card on
# other resources still runs.
run "$SB" FREQTIDE_INPUT=tone:1000 FREQTIDE_CLOCK=fast FREQTIDE_VIDEO=none \
    FREQTIDE_SB="A240 I7 D3" BLASTER="A240 I7 D3" FREQTIDE_KEYS="{wait 1000}q"
[ "$status" -eq 0 ] || fail "FREQTIDE_SB=A240 I7 D3 with a matching BLASTER: status $status"
# ... and a card that is not where the program looks is not found.
run "$SB" -u BLASTER FREQTIDE_INPUT=tone:1000 FREQTIDE_CLOCK=fast FREQTIDE_VIDEO=none \
    FREQTIDE_SB="A240" FREQTIDE_KEYS="{wait 1000}q"
[ "$status" -eq 1 ] || fail "FREQTIDE_SB=A240 without BLASTER: status $status, not 1"

# The bus trace: written when the run ends, a head line and then one record
# a line, the card's DMA runs and interrupts among them.
for prog in "$SB" "$PAS"; do
    name=$(basename "$prog")
    rm -f run.trace
    run "$prog" FREQTIDE_INPUT=tone:1000 FREQTIDE_CLOCK=fast FREQTIDE_VIDEO=none \
        FREQTIDE_TRACE=run.trace FREQTIDE_KEYS="{wait 1000}q"
    if [ "$status" -ne 0 ] || [ -s err.txt ]; then
        fail "FREQTIDE_TRACE ($name): status $status"
    elif [ ! -s run.trace ] || ! head -n 1 run.trace | grep -q '^# freqtide bus trace: '; then
        fail "FREQTIDE_TRACE ($name): no trace written"
    elif tail -n +2 run.trace | grep -qvE \
        '^[0-9]+\.[0-9]{3} (port-read|port-write|irq-raise|irq-lower|irq-deliver|dma-transfer|dma-terminal-count|far-call|int|event) [a-z-]+=[0-9A-F:]+( [a-z-]+=[0-9A-F]+)*$'; then
        fail "FREQTIDE_TRACE ($name): a line that is no record: $(tail -n +2 run.trace | grep -vE '^[0-9]' | head -n 1)"
    elif ! grep -q ' dma-transfer channel=1 ' run.trace || ! grep -q ' irq-deliver line=' run.trace; then
        fail "FREQTIDE_TRACE ($name): no DMA transfer or interrupt of the card in the trace"
    fi
done

# A board that cannot be built (the Sound Blaster's reset port on the DAC's
# pixel mask) is a machine fault: one line naming the port, status 70, and
# the trace only when asked for.
rm -f freqtide-trace.txt fault.trace
run "$SB" FREQTIDE_SB=A3C0 FREQTIDE_INPUT=silence FREQTIDE_CLOCK=fast FREQTIDE_VIDEO=none
if [ "$status" -ne 70 ]; then
    fail "FREQTIDE_SB=A3C0: status $status, not 70"
elif [ "$(wc -l <err.txt)" -ne 1 ] || ! grep -q 'machine fault: port 03C6h' err.txt; then
    fail "FREQTIDE_SB=A3C0: not one line naming the port"
elif [ -e freqtide-trace.txt ]; then
    fail "FREQTIDE_SB=A3C0: a trace was written with the trace off"
fi
run "$SB" FREQTIDE_SB=A3C0 FREQTIDE_INPUT=silence FREQTIDE_CLOCK=fast FREQTIDE_VIDEO=none \
    FREQTIDE_TRACE=fault.trace
if [ "$status" -ne 70 ] || ! grep -q 'machine fault: port 03C6h' err.txt; then
    fail "FREQTIDE_SB=A3C0 with a trace: status $status"
elif [ ! -s fault.trace ] || ! grep -q 'fault.trace' err.txt; then
    fail "FREQTIDE_SB=A3C0 with a trace: no trace written, or not said where"
fi

# No capture device and no choice: the demo plays, with a one-line note.
run "$SB" SDL_AUDIODRIVER=no-such-driver FREQTIDE_CLOCK=fast FREQTIDE_KEYS="{wait 1000}q"
if [ "$status" -ne 0 ]; then
    fail "default input without a capture device: status $status"
elif [ "$(wc -l <err.txt)" -ne 2 ] || ! head -n 1 err.txt | grep -q demo; then
    fail "default input without a capture device: no one-line note about the demo"
# No display either: one more line, that the run is headless, how to quit
# and how to get a window.
elif ! sed -n 2p err.txt | grep -q 'headless.*Q.*quits.*DISPLAY'; then
    fail "no display: no line that the run is headless"
fi

# Nothing to read keys from: the keyboard closes and the run ends by itself.
run "$SB" FREQTIDE_INPUT=silence FREQTIDE_CLOCK=fast
[ "$status" -eq 0 ] || fail "a run without keys does not end by itself (status $status)"

# SIGTERM ends a realtime run that still has an open standard input, on the
# signal itself: the shell sees status 143.
mkfifo keys.fifo
env -u DISPLAY -u WAYLAND_DISPLAY -u FREQTIDE_KEYS FREQTIDE_INPUT=silence \
    FREQTIDE_CLOCK=realtime FREQTIDE_VIDEO=none "$SB" <keys.fifo >out.txt 2>err.txt &
pid=$!
exec 3>keys.fifo
sleep 1
kill -TERM $pid
i=0
while kill -0 $pid 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if kill -0 $pid 2>/dev/null; then
    kill -KILL $pid
    fail "SIGTERM did not end a realtime run"
else
    wait $pid
    status=$?
    [ "$status" -eq 143 ] || fail "SIGTERM: status $status, not the signal's end"
fi
exec 3>&-

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "all configuration checks passed"
