#!/usr/bin/env bash
# check_deb.sh BUILD_DIR: makes the .deb with CPack, checks that it holds the
# program and its man page, unpacks it and runs the program from it.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb=$(ls "$work"/veldr_*.deb)
contents=$(dpkg-deb -c "$deb")
grep -q ' ./usr/bin/veldr$' <<<"$contents" || { echo "no ./usr/bin/veldr in $deb"; exit 1; }
grep -q ' ./usr/share/man/man1/veldr.1' <<<"$contents" || { echo "no man page in $deb"; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = veldr ]
dpkg-deb -x "$deb" "$work/root"
set +e
out=$("$work/root/usr/bin/veldr")
status=$?
set -e
[ "$status" = 2 ] && grep -q '^Usage: veldr filename1 filename2$' <<<"$out"
echo "deb: 1 passed, 0 failed"
