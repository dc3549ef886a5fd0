#!/usr/bin/env bash
# check_deb.sh BUILD_DIR SOURCE_DIR [PYTHON]: makes the Debian packages with
# CPack (and python3-veldr when PYTHON, the interpreter, is given), has
# lintian check them (any error or warning fails), unpacks them into a scratch
# root, and runs the program, its man page, the consumers and the module from it.
set -euo pipefail
build=$1 source=$2 python=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
debs=("$(ls "$work"/veldr_*.deb)" "$(ls "$work"/libveldr-dev_*.deb)")
[ -z "$python" ] || debs+=("$(ls "$work"/python3-veldr_*.deb)")
[ "$(ls "$work"/*.deb | wc -l)" = "${#debs[@]}" ] || { echo "unexpected packages: $(ls "$work"/*.deb)"; exit 1; }
[ "$(dpkg-deb -f "${debs[0]}" Package)" = veldr ] && [ "$(dpkg-deb -f "${debs[1]}" Package)" = libveldr-dev ]

# lintian warns that it runs as root, which CI does; that line is no finding.
findings=$(lintian "${debs[@]}" 2>&1 | grep -v 'running with root privileges is not recommended' || true)
[ -z "$findings" ] || { echo "lintian: $findings"; exit 1; }

for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$work/root"; done
for f in usr/share/doc/veldr/copyright usr/share/doc/veldr/changelog.Debian.gz \
  usr/share/doc/libveldr-dev/copyright usr/share/bash-completion/completions/veldr; do
  [ -f "$work/root/$f" ] || { echo "not in the packages: $f"; exit 1; }
done
# The completion offers the options and the formats --format takes.
words=$(bash -c 'source "$1"; COMP_WORDS=(veldr --for); COMP_CWORD=1; _veldr; echo "${COMPREPLY[*]}";
  COMP_WORDS=(veldr -f p); COMP_CWORD=2; _veldr; echo "${COMPREPLY[*]}"' _ "$work/root/usr/share/bash-completion/completions/veldr")
[ "$words" = $'--format\npng pgm' ] || { echo "bash completion offers: $words"; exit 1; }
set +e
out=$("$work/root/usr/bin/veldr" --version)
status=$?
set -e
[ "$status" = 0 ] && grep -q '^VELDR version ' <<<"$out"
MANPATH="$work/root/usr/share/man" man -P cat veldr 2>/dev/null | grep -Eq 'veldr \[OPTION\]\.\.\. +INPUT OUTPUT' ||
  { echo "man veldr does not show the page"; exit 1; }
bash "$source/tests/install/consume.sh" "$work/root" /usr "$source" "$work"
if [ -n "$python" ]; then
  PYTHONPATH="$work/root/usr/lib/python3/dist-packages" "$python" -c '
import numpy, veldr
assert veldr.__file__.startswith("'"$work"'/root/usr/lib/python3/dist-packages/")
assert veldr.border_map(numpy.array([[1, 1, 2], [1, 1, 2]], dtype=numpy.uint8)).tolist() == [[0, 255]]'
fi
echo "deb: 1 passed, 0 failed"
