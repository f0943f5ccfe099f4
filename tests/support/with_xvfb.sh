#!/bin/sh
# with_xvfb.sh SCREEN COMMAND [ARG...]: runs COMMAND on a virtual X server of
# its own (Xvfb, screen SCREEN such as 1024x768x24) and ends the server after
# it; the exit status is COMMAND's. The server picks its display number
# itself (-displayfd), so that two test suites on one machine never share a
# display, as xvfb-run -a's guess from the lock files may.
set -u
screen=$1
shift
dir=$(mktemp -d) || exit 1
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" 2>"$dir/log" &
server=$!
end=$(($(date +%s) + 60))
while ! grep -q . "$dir/display" 2>/dev/null; do
    if ! kill -0 $server 2>/dev/null || [ "$(date +%s)" -ge $end ]; then
        echo "with_xvfb.sh: Xvfb did not start: $(cat "$dir/log")" >&2
        kill $server 2>/dev/null
        rm -rf "$dir"
        exit 1
    fi
    sleep 0.05
done
DISPLAY=:$(head -n 1 "$dir/display")
export DISPLAY
"$@"
status=$?
kill $server 2>/dev/null
wait $server 2>/dev/null
rm -rf "$dir"
exit $status
