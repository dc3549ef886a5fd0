#!/usr/bin/env bash
# check_install.sh BUILD_DIR SOURCE_DIR: installs the build into a scratch
# prefix, checks what lands where, then builds and runs a consumer project
# against the installed package.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/veldr share/man/man1/veldr.1 include/veldr/contour/convert.hpp lib/cmake/veldr/veldrConfig.cmake; do
  [ -e "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
ls "$work"/prefix/lib*/libveldr.a >/dev/null

cmake -S "$source/tests/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
[ "$("$work/consumer/consumer")" = ok ]
"$work/prefix/bin/veldr" "$source/examples/map.bmp" "$work/map.bmp"
echo "install: 1 passed, 0 failed"
