#!/bin/sh
# The installed desktop entries started as a desktop's menu starts them, on
# the virtual X display this runs under (tests/support/with_xvfb.sh): the Exec line, in the
# home folder, no terminal (a new session, standard input /dev/null), no
# FREQTIDE_* variable (the sanitizers' options of a sanitized build are
# kept). Each opens its program's window on the default
# input; F12 typed there writes the screen, which shows the running
# waterfall; q typed there ends the run with status 0.
#   desktop_entry_test.sh BUILD_DIR WORK_DIR
set -u
BUILD=$1 WORK=$2
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
for tool in xdotool setsid; do
    command -v $tool >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }
done
[ -n "${DISPLAY:-}" ] || { echo "FAIL: no X display (run under tests/support/with_xvfb.sh)"; exit 1; }
root=$WORK/dest/usr
DESTDIR=$WORK/dest cmake --install "$BUILD" --prefix /usr >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log"; exit 1; }
failures=0
# The window of process PID named NAME: found by its name, or by its process
# (SDL sets _NET_WM_PID) and then its name. A search of the display's tree
# fails as a whole when a window goes away during it; the caller asks again.
window_of() {
    for w in $(xdotool search --name "^$2\$" 2>/dev/null) $(xdotool search --pid "$1" 2>/dev/null); do
        [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$2" ] && { echo "$w"; return; }
    done
}
# Every named window on the display, with its name and process.
windows() {
    for w in $(xdotool search --name . 2>/dev/null); do
        printf '%s "%s" pid %s; ' "$w" "$(xdotool getwindowname "$w" 2>/dev/null)" \
            "$(xdotool getwindowpid "$w" 2>/dev/null)"
    done
}
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
for app in FreqtideSb FreqtidePas; do
    entry=$root/share/applications/org.freqtide.$app.desktop
    exec_line=$(sed -n 's/^Exec=//p' "$entry")
    prog=${exec_line%% *}
    home=$WORK/home-$app
    mkdir -p "$home"
    # shellcheck disable=SC2086
    (cd "$home" && exec env -i PATH="$root/bin:/usr/bin:/bin" HOME="$home" DISPLAY="$DISPLAY" \
        ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} \
        ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} setsid $exec_line </dev/null >"$home/out.txt" 2>"$home/err.txt") &
    pid=$!
    end=$(($(date +%s) + 120))
    win=
    while [ "$(date +%s)" -lt $end ]; do
        win=$(window_of $pid "$prog")
        [ -n "$win" ] && break
        kill -0 $pid 2>/dev/null || break
        sleep 0.2
    done
    if [ -z "$win" ]; then
        if kill -0 $pid 2>/dev/null; then
            kill $pid 2>/dev/null
            wait $pid
            ended="still running after 120 s"
        else
            wait $pid
            ended="ended with status $?"
        fi
        fail "$app: no window named $prog ($ended; the display's windows: $(windows)): $(cat "$home/err.txt")"
        continue
    fi
    sleep 2
    xdotool windowfocus --sync "$win" 2>/dev/null
    xdotool key --window "$win" F12
    end=$(($(date +%s) + 60))
    while [ ! -s "$home/freqtide-0001.png" ] && [ "$(date +%s)" -lt $end ]; do sleep 0.2; done
    xdotool type --window "$win" --delay 50 q
    end=$(($(date +%s) + 60))
    while kill -0 $pid 2>/dev/null && [ "$(date +%s)" -lt $end ]; do sleep 0.1; done
    if kill -0 $pid 2>/dev/null; then
        kill $pid
        fail "$app: q typed into the window did not end the run"
    fi
    wait $pid
    status=$?
    [ $status -eq 0 ] || fail "$app: status $status: $(cat "$home/err.txt")"
    grep -q "the picture is in the window \"$prog\"" "$home/err.txt" ||
        fail "$app: the run does not say where the picture is: $(cat "$home/err.txt")"
    # The screen in the home folder: the panel and a waterfall that has run.
    /usr/bin/python3 - "$home/freqtide-0001.png" <<'PY' || fail "$app: the screenshot shows no running waterfall"
import sys
from PIL import Image
im = Image.open(sys.argv[1])
assert im.size == (800, 600), im.size
area = im.crop((25, 100, 775, 599)).convert("RGB")
colours = area.getcolors(1 << 16)
assert colours is not None and len(colours) > 8, "%s colours" % (len(colours) if colours else "many")
PY
done
[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo "desktop entries: all checks passed"
