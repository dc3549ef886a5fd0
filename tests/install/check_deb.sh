#!/usr/bin/env bash
# check_deb.sh BUILD_DIR SOURCE_DIR: makes the two Debian packages with CPack,
# has lintian check them (any error or warning fails), unpacks both into a
# scratch root, and runs the program, its man page and the consumers from it.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
program=$(ls "$work"/veldr_*.deb)
dev=$(ls "$work"/libveldr-dev_*.deb)
[ "$(dpkg-deb -f "$program" Package)" = veldr ] && [ "$(dpkg-deb -f "$dev" Package)" = libveldr-dev ]

# lintian warns that it runs as root, which CI does; that line is no finding.
findings=$(lintian "$program" "$dev" 2>&1 | grep -v 'running with root privileges is not recommended' || true)
[ -z "$findings" ] || { echo "lintian: $findings"; exit 1; }

for deb in "$program" "$dev"; do dpkg-deb -x "$deb" "$work/root"; done
set +e
out=$("$work/root/usr/bin/veldr" --version)
status=$?
set -e
[ "$status" = 0 ] && grep -q '^VELDR version ' <<<"$out"
MANPATH="$work/root/usr/share/man" man -P cat veldr 2>/dev/null | grep -q 'veldr filename1 filename2' ||
  { echo "man veldr does not show the page"; exit 1; }
bash "$source/tests/install/consume.sh" "$work/root" /usr "$source" "$work"
echo "deb: 1 passed, 0 failed"
