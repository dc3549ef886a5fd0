#!/usr/bin/env bash
# check_install.sh BUILD_DIR SOURCE_DIR [PYTHON]: installs the build into a
# scratch prefix, checks what lands where (and that no internal header does),
# then builds and runs the consumers against it, and imports the Python module
# with PYTHON, the interpreter, when given.
set -euo pipefail
build=$1 source=$2 python=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/veldr include/veldr/veldr.hpp; do
  [ -e "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
for name in 'veldr.1*' libveldr.a veldrConfig.cmake veldr.pc; do
  [ -n "$(find "$work/prefix" -name "$name")" ] || { echo "not installed: $name"; exit 1; }
done
[ "$(find "$work/prefix/include" -type f | wc -l)" = 1 ] || { echo "internal headers installed"; exit 1; }
[ -f "$work/prefix/share/bash-completion/completions/veldr" ] || { echo "not installed: bash completion"; exit 1; }
# A plain prefix takes no packaging files: they belong to the Debian packages.
debian=$(find "$work/prefix" -path '*lintian*' -o -name 'changelog.Debian*' -o -name copyright)
[ -z "$debian" ] || { echo "Debian files in a plain prefix: $debian"; exit 1; }

bash "$source/tests/install/consume.sh" "$work" /prefix "$source" "$work"
if [ -n "$python" ]; then
  package=$(dirname "$(find "$work/prefix" -name '_veldr.cpython-*.so')")
  [ "$(basename "$package")" = veldr ] || { echo "the extension is not in the package veldr: $package"; exit 1; }
  [ -f "$package/_veldr.pyi" ] && [ -f "$package/__init__.py" ] || { echo "the package lacks its stub or __init__.py"; exit 1; }
  site=$(dirname "$package")
  PYTHONPATH="$site" "$python" -c 'import veldr; assert veldr.convert.__doc__'
fi
echo "install: 1 passed, 0 failed"
