#!/bin/sh
# cmake --install with a prefix of its own under DESTDIR: every file lands
# under DESTDIR/PREFIX and nowhere else; the programs run from that bin/ on
# PATH (headless, a key script, a GIF saved) and, asked for help, name
# their manual page; the manual pages render
# without a warning and describe every switch, key group, FREQTIDE_*
# variable the configuration reads, the files and the exit statuses; the
# desktop entries and the metainfo pass their validators; the icons are
# the size their folders say.
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -u
BUILD=$1 SRC=$2 WORK=$3
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
prefix=/opt/freqtide-test
dest=$WORK/dest
root=$dest$prefix
DESTDIR=$dest cmake --install "$BUILD" --prefix "$prefix" >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log"; exit 1; }

# Everything under the prefix, nothing beside it.
outside=$(cd "$dest" && find . -mindepth 1 \( -type f -o -type l \) | grep -v "^\.$prefix/")
[ -z "$outside" ] || fail "installed outside the prefix: $outside"
for f in bin/freqtide-sb bin/freqtide-pas share/man/man1/freqtide-sb.1 share/man/man1/freqtide-pas.1 \
    share/applications/org.freqtide.FreqtideSb.desktop share/applications/org.freqtide.FreqtidePas.desktop \
    share/metainfo/org.freqtide.FreqtideSb.metainfo.xml share/metainfo/org.freqtide.FreqtidePas.metainfo.xml \
    share/icons/hicolor/scalable/apps/org.freqtide.Freqtide.svg \
    share/doc/freqtide/README.md share/doc/freqtide/FONT-LICENSE.txt; do
    [ -s "$root/$f" ] || fail "not installed: $f"
done
for p in freqtide-sb freqtide-pas; do
    [ -x "$root/bin/$p" ] || fail "$p is not executable"
done

# From PATH, as a user starts them: a run with a script that saves a GIF.
for p in freqtide-sb freqtide-pas; do
    mkdir -p "$WORK/run-$p"
    (cd "$WORK/run-$p" && env -u DISPLAY -u WAYLAND_DISPLAY PATH="$root/bin:/usr/bin:/bin" \
        FREQTIDE_CLOCK=fast FREQTIDE_VIDEO=none FREQTIDE_INPUT=demo \
        FREQTIDE_KEYS='{wait 3000}Gwave.gif{Enter}{Tab}q' "$p" </dev/null >out.txt 2>err.txt) ||
        fail "$p from PATH: status $?: $(cat "$WORK/run-$p/err.txt")"
    head -c 6 "$WORK/run-$p/WAVE.GIF" 2>/dev/null | grep -q -e GIF87a -e GIF89a || fail "$p from PATH: no GIF"
done

# Asked for help either way, the host names the manual page (the program
# itself lists its switches only, and takes --help for an unknown one).
for p in freqtide-sb freqtide-pas; do
    for arg in -? --help; do
        err=$(cd "$WORK/run-$p" && env -u DISPLAY -u WAYLAND_DISPLAY PATH="$root/bin:/usr/bin:/bin" \
            FREQTIDE_CLOCK=fast FREQTIDE_VIDEO=none FREQTIDE_INPUT=silence "$p" "$arg" </dev/null 2>&1 >/dev/null)
        printf '%s\n' "$err" | grep -q "in its manual page: man $p\$" || fail "$p $arg: no pointer to man $p: $err"
    done
    env -u DISPLAY -u WAYLAND_DISPLAY FREQTIDE_CLOCK=fast FREQTIDE_VIDEO=none FREQTIDE_INPUT=silence \
        FREQTIDE_KEYS=q "$root/bin/$p" -S8000 </dev/null 2>&1 >/dev/null | grep -q "manual page" &&
        fail "$p: the pointer without a help switch"
done

# Manual pages: groff's warnings on, none given; what they must cover.
vars=$(grep -o '"FREQTIDE_[A-Z]*"' "$SRC/platform/host/config.cpp" | tr -d '"' | sort -u)
[ -n "$vars" ] || fail "no FREQTIDE_ variables found in the configuration"
for p in freqtide-sb freqtide-pas; do
    page=$root/share/man/man1/$p.1
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$WORK/$p.txt" 2>"$WORK/$p.warnings" ||
        fail "$p.1: man failed"
    [ -s "$WORK/$p.warnings" ] && fail "$p.1: warnings: $(cat "$WORK/$p.warnings")"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS KEYS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
        grep -q "^$section" "$WORK/$p.txt" || fail "$p.1: no $section section"
    done
    for v in $vars; do
        grep -q "^ *$v\$" "$WORK/$p.txt" || fail "$p.1: $v is not described"
    done
    for word in -S -F -W -W3,alpha FREQTIDE.INI freqtide-0001.png F12 Escape; do
        grep -q -e "$word" "$WORK/$p.txt" || fail "$p.1: $word is not mentioned"
    done
    for status in 0 1 2 70; do
        grep -q "^       $status " "$WORK/$p.txt" || fail "$p.1: exit status $status is not described"
    done
done
grep -q "Microphone, external and CD" "$WORK/freqtide-pas.txt" || fail "freqtide-pas.1: no level keys"
grep -q "^ *BLASTER$" "$WORK/freqtide-sb.txt" || fail "freqtide-sb.1: BLASTER is not described"

# Desktop entries: valid, a window without a terminal, the installed
# program and the installed icon.
for app in FreqtideSb FreqtidePas; do
    entry=$root/share/applications/org.freqtide.$app.desktop
    out=$(desktop-file-validate "$entry" 2>&1) || fail "$app.desktop: $out"
    [ -z "$out" ] || fail "$app.desktop: $out"
    grep -q '^Terminal=false$' "$entry" || fail "$app.desktop: not terminal-less"
    exe=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
    [ -x "$root/bin/$exe" ] || fail "$app.desktop: Exec=$exe is not an installed program"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [ -f "$root/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "$app.desktop: no icon $icon"
done
out=$(appstreamcli validate-tree --no-net "$root" 2>&1) || fail "appstreamcli validate-tree: $out"
# The icons' pixels are the size their folder names.
/usr/bin/python3 - "$root/share/icons/hicolor" <<'PY' || fail "icon sizes"
import os, sys
from PIL import Image
base = sys.argv[1]
bad = []
sizes = [d for d in os.listdir(base) if "x" in d]
for d in sizes:
    im = Image.open(os.path.join(base, d, "apps", "org.freqtide.Freqtide.png"))
    if "%dx%d" % im.size != d or im.mode != "RGBA":
        bad.append("%s: %s %s" % (d, im.size, im.mode))
if len(sizes) < 6 or bad:
    sys.exit("icons: %s %s" % (sorted(sizes), bad))
PY

[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo "install tree: all checks passed"
