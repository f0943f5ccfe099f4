#!/bin/sh
# zlib_source.sh DIR: Debian's source of zlib, the version of the zlib1g
# installed here, unpacked into DIR (nothing to do when DIR has it). The
# page is built with it, so that its screenshots are compressed by the
# very deflate the native programs load, byte for byte.
#
# Fetched with apt-get source from the mirrors of this machine's apt
# sources, with a list and a cache of its own beside DIR: the system's
# apt configuration is not changed.
set -eu
dir=$1
[ -f "$dir/deflate.c" ] && exit 0
work="$dir.apt"
rm -rf "$work" "$dir"
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial" "$work/src"

# The sources of every mirror apt uses here (deb lines turned to deb-src).
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
done >"$work/parts/mirrors.list"
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/parts/$(basename "$f")"
done
opts="-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$work/parts \
-o Dir::State::Lists=$work/lists -o Dir::Cache=$work/cache -o APT::Sandbox::User=root"

log="$work/apt.log"
# shellcheck disable=SC2086
if ! apt-get $opts update >"$log" 2>&1; then
    echo "zlib_source.sh: cannot read the mirrors' source lists (see $log)" >&2
    exit 1
fi
version=$(dpkg-query -W -f='${source:Version}' zlib1g 2>/dev/null || true)
cd "$work/src"
# shellcheck disable=SC2086
if ! { [ -n "$version" ] && apt-get $opts source "zlib=$version" >>"$log" 2>&1; } &&
    ! apt-get $opts source zlib >>"$log" 2>&1; then
    echo "zlib_source.sh: cannot fetch Debian's zlib source (see $log)" >&2
    exit 1
fi
src=$(find . -mindepth 1 -maxdepth 1 -type d -name 'zlib-*' | head -n 1)
[ -n "$src" ] && [ -f "$src/deflate.c" ] || {
    echo "zlib_source.sh: no zlib source unpacked (see $log)" >&2
    exit 1
}
mv "$src" "$dir"
echo "zlib $(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$dir/zlib.h") from Debian's source ${version:-package}" >"$dir/FROM"
