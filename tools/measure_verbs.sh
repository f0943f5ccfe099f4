#!/bin/sh
# measure_verbs.sh WORK: what the README's verbs take on a fresh Debian 12
# (a minbase root made by tools/fresh_root.sh in WORK/root, this checkout's
# files copied into it): packages, disk, downloads, builds and time of
# `run` (first and again), of the test tools without and with the browser
# parts, and of the whole `test`. Prints a report and leaves the logs in
# WORK. Needs root; the root is removed at the end.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd)
root=$work/root
fresh="$here/tools/fresh_root.sh"
trap '"$fresh" remove "$root"' EXIT
trap 'exit 130' INT TERM
"$fresh" make "$work/cache" "$root"
mkdir -p "$root/root/freqtide"
(cd "$here" && git ls-files -co --exclude-standard | grep -v '^tests/web/node_modules/' |
    tar -T - -cf -) | tar -C "$root/root/freqtide" -xf -
"$fresh" mount "$root"

# This machine may reach the npm registry through a certificate authority
# of its own: node is told of the host's bundle (apt needs none).
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/host-ca.crt" 2>/dev/null || true
in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 TERM=dumb NODE_EXTRA_CA_CERTS=/etc/host-ca.crt \
        sh -c "cd /root/freqtide && $1"
}
packages() { in_root "dpkg-query -W -f='\${Status}\n' | grep -c 'install ok installed'"; }
mb() { du -smx "$@" 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }
state() {
    echo "$1 packages=$(packages) root_mb=$(mb "$root") archives_mb=$(mb "$root/var/cache/apt/archives")" \
        "lists_mb=$(mb "$root/var/lib/apt/lists") build_mb=$(mb "$root/root/freqtide/build")" \
        "web_build_mb=$(mb "$root/root/freqtide/build-web") node_modules_mb=$(mb "$root/root/freqtide/tests/web/node_modules")"
}
timed() {
    name=$1
    shift
    start=$(date +%s.%N)
    status=0
    in_root "$*" >"$work/$name.out" 2>&1 </dev/null || status=$?
    end=$(date +%s.%N)
    echo "$name status=$status seconds=$(echo "$end - $start" | bc) lines=$(wc -l <"$work/$name.out")"
}

# Debian's own image keeps downloaded packages (a fresh minbase does): the
# archives' size is what was downloaded.
in_root "rm -f /etc/apt/apt.conf.d/docker-clean"
{
    state fresh
    timed run-first ./freqtide.sh run
    state after-run
    timed run-again ./freqtide.sh run
    # The test tools without the browser parts, then the whole test.
    timed test-deps-native "eval \"\$(sed -n '/^RUN_PACKAGES=/,/^FORMAT_PACKAGES=/p' freqtide.sh)\";" \
        "./freqtide.sh deps \$RUN_PACKAGES \$TEST_PACKAGES \$PACKAGE_PACKAGES \$INSTALL_CHECK_PACKAGES"
    state after-native-test-deps
    timed test-deps-browser "eval \"\$(sed -n '/^RUN_PACKAGES=/,/^FORMAT_PACKAGES=/p' freqtide.sh)\";" \
        "./freqtide.sh deps \$WEB_PACKAGES \$BROWSER_TEST_PACKAGES npm"
    state after-browser-test-deps
    timed test ./freqtide.sh test
    state after-test
    grep -E 'tests passed|Total Test time' "$work/test.out" || true
} | tee "$work/report.txt"
