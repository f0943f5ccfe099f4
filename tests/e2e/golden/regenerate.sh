#!/bin/sh
# Writes the golden screens of golden_test.py again from the programs of a
# build, after a deliberate change of what the screen shows. Look at the
# PNG files it names before committing the new .gz files.
#   tests/e2e/golden/regenerate.sh [BUILD_DIR]     (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
work=${TMPDIR:-/tmp}/freqtide-golden
/usr/bin/python3 "$here/../golden_test.py" --update "$build/freqtide-sb" "$build/freqtide-pas" "$work"
echo "screens: $work/*.png"
