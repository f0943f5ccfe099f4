#!/bin/sh
# The Debian package, as a packager and then a new user have it:
# dpkg-buildpackage -us -uc -b builds freqtide from a copy of the source
# (and -S its source package), lintian finds no error in either, the
# dependencies name the libraries the programs load, and the .deb installs
# with apt into a fresh Debian 12 root
# (debootstrap minbase, tools/fresh_root.sh), where both programs start
# from PATH headless with a key script, save a GIF of the waterfall and
# load their libraries (a file input, the device list).
#   package_test.sh SOURCE_DIR WORK_DIR CACHE_DIR [JOBS]
# JOBS: the build's parallel jobs (default: every core).
# Exits 77 (skipped, with the reason) without root or the tools.
set -u
SRC=$(cd "$1" && pwd) WORK=$2 CACHE=$3 JOBS=${4:-$(nproc)}
skip() {
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "a fresh root needs root (chroot, mount)"
for tool in debootstrap dpkg-buildpackage dh lintian chroot; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (./freqtide.sh package installs it)"
done
fresh=$SRC/tools/fresh_root.sh
# A run that was killed may have left its root mounted: unmount it first.
"$fresh" remove "$WORK/root" || exit 1
rm -rf --one-file-system "$WORK" && mkdir -p "$WORK" "$CACHE" || exit 1
WORK=$(cd "$WORK" && pwd) CACHE=$(cd "$CACHE" && pwd)
root=$WORK/root
trap '"$fresh" remove "$root"' EXIT
trap 'exit 130' INT TERM
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
die() {
    echo "FAIL: $*"
    exit 1
}

# A copy of the source as a release has it: the tracked files (or, out of
# a git checkout, the tree less its builds).
version=$(sed -n '1s/^freqtide (\([^)]*\)).*/\1/p' "$SRC/debian/changelog")
tree=$WORK/freqtide-$version
mkdir -p "$tree"
if git -C "$SRC" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$SRC" && git ls-files -co --exclude-standard | grep -v -e '^build' -e node_modules/ |
        while read -r f; do [ -e "$f" ] && printf '%s\n' "$f"; done | tar -T - -cf -) | tar -C "$tree" -xf -
else
    (cd "$SRC" && tar --exclude='./build*' --exclude=node_modules -cf - .) | tar -C "$tree" -xf -
fi
echo "building freqtide $version (log: $WORK/build.log)"
# The source package first (from the clean copy), then the binary one.
(cd "$tree" && dpkg-buildpackage -S -us -uc -d) >"$WORK/source.log" 2>&1 ||
    { tail -n 40 "$WORK/source.log"; die "dpkg-buildpackage -S failed"; }
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$JOBS" dpkg-buildpackage -us -uc -b) \
    >"$WORK/build.log" 2>&1 || { tail -n 40 "$WORK/build.log"; die "dpkg-buildpackage failed"; }
deb=$(ls "$WORK"/freqtide_"$version"_*.deb 2>/dev/null | head -n 1)
[ -f "$deb" ] || die "no .deb in $WORK"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# lintian: no error (its whole report is kept).
lintian --tag-display-limit 0 "$WORK"/freqtide_"$version"_*.changes "$WORK/freqtide_$version.dsc" \
    >"$WORK/lintian.txt" 2>&1
cat "$WORK/lintian.txt"
grep -q '^E: ' "$WORK/lintian.txt" && fail "lintian reports errors"

# The dependencies: dpkg-shlibdeps's, with every library the programs load.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 libsdl2-2.0-0 libx11-6 libsndfile1 zlib1g; do
    printf '%s\n' "$depends" | tr ',' '\n' | grep -q "^ *$lib\( \|$\)" || fail "Depends lacks $lib"
done
files=$(dpkg-deb -c "$deb")
for f in ./usr/bin/freqtide-sb ./usr/bin/freqtide-pas ./usr/share/man/man1/freqtide-sb.1.gz \
    ./usr/share/applications/org.freqtide.FreqtideSb.desktop ./usr/share/metainfo/org.freqtide.FreqtideSb.metainfo.xml \
    ./usr/share/icons/hicolor/48x48/apps/org.freqtide.Freqtide.png ./usr/share/doc/freqtide/copyright; do
    printf '%s\n' "$files" | grep -q " $f\$" || fail "the package lacks $f"
done

# A fresh root; apt installs the .deb and what it depends on (apt's
# downloads kept in the cache for the next run).
"$fresh" make "$CACHE" "$root" || die "no fresh root"
"$fresh" mount "$root" || die "cannot mount the root's file systems"
mkdir -p "$CACHE/archives"
cp "$CACHE/archives/"*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
rm -f "$root/etc/apt/apt.conf.d/docker-clean"
cp "$deb" "$root/tmp/freqtide.deb"
in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive sh -c "$1"
}
in_root "apt-get update && apt-get install -y /tmp/freqtide.deb" >"$WORK/apt.log" 2>&1 ||
    { tail -n 30 "$WORK/apt.log"; die "apt-get install of the .deb failed"; }
cp -n "$root/var/cache/apt/archives/"*.deb "$CACHE/archives/" 2>/dev/null || true

# Both programs from PATH, headless on the fast clock, a key script, a GIF.
python3 -c 'import math, struct, wave
w = wave.open("'"$root"'/tmp/tone.wav", "wb"); w.setnchannels(1); w.setsampwidth(2); w.setframerate(44100)
w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 1000 * i / 44100))) for i in range(88200)))
w.close()' || die "cannot write the test tone"
for p in freqtide-sb freqtide-pas; do
    where=$(in_root "command -v $p")
    [ "$where" = "/usr/bin/$p" ] || fail "$p is not on PATH in the root: '$where'"
    for input in demo file:/tmp/tone.wav; do
        dir=/tmp/run-$p-${input%%:*}
        in_root "mkdir -p $dir && cd $dir && FREQTIDE_CLOCK=fast FREQTIDE_VIDEO=none FREQTIDE_INPUT=$input \
            FREQTIDE_KEYS='{wait 4000}Gwave.gif{Enter}{Tab}q' $p </dev/null >out.txt 2>err.txt" ||
            fail "$p $input: status $?: $(cat "$root$dir/err.txt")"
        gif=$root$dir/WAVE.GIF
        /usr/bin/python3 - "$gif" <<'PY' || fail "$p $input: the GIF is not a waterfall"
import sys
from PIL import Image
im = Image.open(sys.argv[1])
assert im.format == "GIF" and im.size == (800, 600), (im.format, im.size)
colours = im.convert("RGB").getcolors(1 << 16)
assert colours and len(colours) > 16, "only %s colours" % (len(colours) if colours else "?")
PY
    done
    # The device list loads SDL2 (no sound server here: none to list).
    in_root "FREQTIDE_INPUT=list $p </dev/null >/tmp/list.txt 2>/tmp/list.err"
    status=$?
    [ "$status" -ne 70 ] || fail "$p list: a library did not load: $(cat "$root/tmp/list.err")"
done
# The file input's run heard the tone: its GIF differs from the demo's.
cmp -s "$root/tmp/run-freqtide-sb-demo/WAVE.GIF" "$root/tmp/run-freqtide-sb-file/WAVE.GIF" &&
    fail "the file's waterfall is the demo's"

[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo "debian package: all checks passed"
