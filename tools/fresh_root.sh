#!/bin/sh
# A fresh Debian 12 root to install into, as a new machine has it.
#
#   fresh_root.sh make CACHE ROOT    a new minbase root in ROOT (debootstrap,
#                                    kept as CACHE/minbase-KEY.tar, KEY from
#                                    its suite, mirror and package list, so a
#                                    later root is unpacked from it)
#   fresh_root.sh mount ROOT         /proc, a /dev of its own, /dev/pts,
#                                    /dev/shm, /tmp and /sys in ROOT
#   fresh_root.sh umount ROOT        takes them away again (what is there)
#   fresh_root.sh remove ROOT        umount, then deletes ROOT
#
# The root's apt uses this machine's mirrors (its sources are copied in).
# Nothing of the host is bound into the root: its /dev is a tmpfs with the
# few devices a program needs, so a slip inside cannot reach the host's.
set -eu

suite=bookworm

mirror() {
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -n 's/^[[:space:]]*deb[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]*\)\{0,1\}\([^[:space:]]*\).*/\2/p' "$f"
    done
}

make_root() {
    cache=$1 root=$2
    url=$(mirror | grep -v -e security -e '^$' | head -n 1)
    url=${url:-http://deb.debian.org/debian}
    key=$(printf '%s %s minbase %s\n' "$suite" "$url" "$(debootstrap --version 2>/dev/null)" |
        cksum | cut -d ' ' -f 1)
    tar=$cache/minbase-$key.tar
    mkdir -p "$cache"
    remove_root "$root"
    mkdir -p "$root"
    if [ ! -f "$tar" ]; then
        part=$cache/minbase-$key.tmp
        remove_root "$part"
        if ! debootstrap --variant=minbase "$suite" "$part" "$url" >"$cache/debootstrap.log" 2>&1; then
            echo "fresh_root.sh: debootstrap failed (see $cache/debootstrap.log)" >&2
            remove_root "$part"
            exit 1
        fi
        rm -rf "$part/var/cache/apt/archives/"*.deb
        tar -C "$part" -cf "$tar.part" . && mv "$tar.part" "$tar"
        remove_root "$part"
    fi
    tar -C "$root" -xf "$tar"
    # The host's mirrors, security and updates included; its resolver.
    rm -f "$root/etc/apt/sources.list"
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        grep -q -i debian "$f" || continue
        case $f in
            */sources.list) cp "$f" "$root/etc/apt/sources.list" ;;
            *) cp "$f" "$root/etc/apt/sources.list.d/" ;;
        esac
    done
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
}

is_mounted() { grep -q " $1 " /proc/self/mounts; }

mount_root() {
    mroot=$(cd "$1" && pwd)
    is_mounted "$mroot/proc" || mount -t proc proc "$mroot/proc"
    is_mounted "$mroot/sys" || mount -t sysfs -o ro sysfs "$mroot/sys"
    if ! is_mounted "$mroot/dev"; then
        mount -t tmpfs -o mode=755,size=1m tmpfs "$mroot/dev"
        for d in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
            name=${d%%:*} nums=${d#*:}
            mknod -m 666 "$mroot/dev/$name" c "${nums%:*}" "${nums#*:}"
        done
        ln -s /proc/self/fd "$mroot/dev/fd"
        ln -s /proc/self/fd/0 "$mroot/dev/stdin"
        ln -s /proc/self/fd/1 "$mroot/dev/stdout"
        ln -s /proc/self/fd/2 "$mroot/dev/stderr"
        mkdir -p "$mroot/dev/pts" "$mroot/dev/shm"
        ln -s pts/ptmx "$mroot/dev/ptmx"
    fi
    is_mounted "$mroot/dev/pts" || mount -t devpts -o newinstance,ptmxmode=0666 devpts "$mroot/dev/pts"
    is_mounted "$mroot/dev/shm" || mount -t tmpfs -o mode=1777 tmpfs "$mroot/dev/shm"
    is_mounted "$mroot/tmp" || mount -t tmpfs -o mode=1777 tmpfs "$mroot/tmp"
}

umount_root() {
    [ -d "$1" ] || return 0
    uroot=$(cd "$1" && pwd)
    # Deepest first: every mount under the root, whatever made it.
    awk -v r="$uroot/" 'index($2, r) == 1 { print $2 }' /proc/self/mounts | sort -r |
        while read -r m; do umount "$m" 2>/dev/null || umount -l "$m"; done
}

remove_root() {
    [ -e "$1" ] || return 0
    umount_root "$1"
    rroot=$(cd "$1" && pwd)
    if awk -v r="$rroot/" 'index($2, r) == 1 { found = 1 } END { exit !found }' /proc/self/mounts; then
        echo "fresh_root.sh: $rroot still has mounts; not deleting it" >&2
        exit 1
    fi
    rm -rf --one-file-system "$rroot"
}

case ${1:-} in
    make) make_root "$2" "$3" ;;
    mount) mount_root "$2" ;;
    umount) umount_root "$2" ;;
    remove) remove_root "$2" ;;
    *)
        echo "usage: $0 make CACHE ROOT | mount ROOT | umount ROOT | remove ROOT" >&2
        exit 2
        ;;
esac
