#!/bin/sh
# The SDL window on a virtual X display: a windowed run saves the same
# screen as a headless one, and keys typed into the window reach the
# program (the window is then the only key source).
#   window_test.sh SB_PROGRAM PAS_PROGRAM WORK_DIR
set -u
SB=$1 PAS=$2 WORK=$3
WITH_XVFB=$(cd "$(dirname "$0")/../support" && pwd)/with_xvfb.sh
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
for tool in Xvfb xdotool; do
    command -v $tool >/dev/null || { echo "$tool is missing"; exit 1; }
done
failures=0
# The first q ends the report of the saved file, the second the run (with
# a window open the keyboard stays open).
KEYS="{wait 2000}Gshot.gif{Enter}{wait 500}q{wait 100}q"

mkdir headless windowed
(cd headless && env -u DISPLAY -u WAYLAND_DISPLAY FREQTIDE_INPUT=demo FREQTIDE_CLOCK=fast \
    FREQTIDE_VIDEO=none FREQTIDE_KEYS="$KEYS" "$SB" </dev/null >out.txt 2>err.txt) ||
    { echo "FAIL: headless run: $(cat headless/err.txt)"; exit 1; }
(cd windowed && FREQTIDE_INPUT=demo FREQTIDE_CLOCK=fast FREQTIDE_VIDEO=window \
    FREQTIDE_KEYS="$KEYS" timeout 300 sh "$WITH_XVFB" 1024x768x24 "$SB" \
    </dev/null >out.txt 2>err.txt) ||
    { echo "FAIL: windowed run: $(cat windowed/err.txt)"; failures=$((failures + 1)); }
gif() { find "$1" -maxdepth 1 -iname shot.gif | head -n 1; }
if [ ! -s "$(gif headless)" ] || ! cmp -s "$(gif headless)" "$(gif windowed)"; then
    echo "FAIL: the windowed run saved another screen than the headless one"
    failures=$((failures + 1))
fi

# Realtime, no script, standard input at its end: only the window's keys
# can end the run. Type q into it.
cat >typer.sh <<'INNER'
#!/bin/sh
"$1" </dev/null >out.txt 2>err.txt &
pid=$!
end=$(($(date +%s) + 120))
win=
while [ "$(date +%s)" -lt $end ]; do
    win=$(xdotool search --name freqtide 2>/dev/null | head -n 1)
    [ -n "$win" ] && break
    sleep 0.2
done
[ -n "$win" ] || { kill $pid; echo "no window"; exit 1; }
sleep 1
xdotool windowfocus --sync "$win" 2>/dev/null
xdotool type --window "$win" --delay 50 q
end=$(($(date +%s) + 60))
while kill -0 $pid 2>/dev/null && [ "$(date +%s)" -lt $end ]; do sleep 0.1; done
if kill -0 $pid 2>/dev/null; then
    kill $pid
    echo "q typed into the window did not end the run"
    exit 1
fi
wait $pid
INNER
out=$(FREQTIDE_INPUT=tone:1000 FREQTIDE_CLOCK=realtime FREQTIDE_VIDEO=window \
    timeout 300 sh "$WITH_XVFB" 1024x768x24 sh typer.sh "$SB" 2>&1)
status=$?
if [ $status -ne 0 ]; then
    echo "FAIL: keys through the window: status $status: $out $(cat err.txt 2>/dev/null)"
    failures=$((failures + 1))
fi

# A window destroyed by another program ends the run as closing it does:
# the banner and status 0, no X error.
cat >closer.sh <<'INNER'
#!/bin/sh
"$1" </dev/null >closed_out.txt 2>closed_err.txt &
pid=$!
# With every core busy a search can take seconds: wait by the clock, not
# by a count of searches, and take the window once it exists (destroying
# it is the point, mapped or not).
end=$(($(date +%s) + 120))
win=
while [ "$(date +%s)" -lt $end ]; do
    win=$(xdotool search --name '^freqtide-(sb|pas)$' 2>/dev/null | head -n 1)
    [ -n "$win" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.2
done
[ -n "$win" ] || { kill $pid 2>/dev/null; echo "no window (display $DISPLAY)"; exit 1; }
sleep 1
xdotool windowclose "$win"
end=$(($(date +%s) + 60))
while kill -0 $pid 2>/dev/null && [ "$(date +%s)" -lt $end ]; do sleep 0.1; done
if kill -0 $pid 2>/dev/null; then
    kill $pid
    echo "the window destroyed by xdotool did not end the run"
    exit 1
fi
wait $pid
INNER
out=$(FREQTIDE_INPUT=tone:1000 FREQTIDE_CLOCK=realtime FREQTIDE_VIDEO=window \
    timeout 300 sh "$WITH_XVFB" 1024x768x24 sh closer.sh "$SB" 2>&1)
status=$?
if [ $status -ne 0 ] || grep -q "X Error" closed_err.txt || ! grep -q "Thanks for watching" closed_out.txt; then
    echo "FAIL: window destroyed by another program: status $status: $out $(cat closed_err.txt)"
    failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || exit 1
echo "window checks passed"
