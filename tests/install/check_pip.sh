#!/usr/bin/env bash
# check_pip.sh SOURCE_DIR PYTHON PROGRAM: pip install . from a copy of the
# source tree into a fresh virtual environment of PYTHON (made with
# --system-site-packages, as docs/python.md says, so numpy and the build tools
# come from the system and no network is needed), then imports veldr there
# and converts a file as PROGRAM does. The system's own Python is never
# installed into. Exits 77 (skipped) where pip, venv or scikit-build is missing.
set -euo pipefail
source=$1 python=$2 program=$3
for module in pip venv ensurepip skbuild pybind11 numpy; do
  "$python" -c "import $module" 2>/dev/null || { echo "skipped: $python has no $module"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset PYTHONPATH CMAKE_ARGS  # the module under test is the one pip installs, built as docs/python.md's line builds it

# A copy, so that the tree takes none of the build's own files (_skbuild, veldr.egg-info).
mkdir "$work/src"
tar -C "$source" --exclude=./build --exclude=./.git --exclude=./_skbuild --exclude=./dist \
  --exclude=./veldr.egg-info --exclude=./fuzz/corpus-run -cf - . | tar -C "$work/src" -xf -
"$python" -m venv --system-site-packages "$work/venv"
venv_python=$work/venv/bin/python
(cd "$work/src" && "$venv_python" -m pip install --no-cache-dir --no-build-isolation --no-index . >"$work/pip.log" 2>&1) ||
  { cat "$work/pip.log"; echo "pip install . failed"; exit 1; }

# The module alone was built: no program, tests, benchmarks or fuzz target.
built=$(find "$work/src/_skbuild" -type f -perm -u+x -not -path '*/CMakeFiles/*' -not -name '_veldr.cpython-*.so')
[ -z "$built" ] || { echo "built besides the module: $built"; exit 1; }
# The package, its extension and stub, is at the top of the environment's site-packages.
site=$("$venv_python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
ls "$site"/veldr/__init__.py "$site"/veldr/_veldr.cpython-*.so "$site"/veldr/_veldr.pyi >/dev/null || { echo "not installed in $site"; exit 1; }
cp "$source/examples/map.bmp" "$work/map.bmp"
"$program" "$work/map.bmp" "$work/by-program.bmp"
(cd "$work" && "$venv_python" - "$site" "$source/python/tests" <<'PY')
import os, sys
import numpy as np
import veldr
sys.path.insert(0, sys.argv[2])
from oracle import expected_map

assert os.path.dirname(veldr.__file__) == os.path.join(sys.argv[1], "veldr"), veldr.__file__
veldr.convert("map.bmp", "by-module.bmp")
assert open("by-module.bmp", "rb").read() == open("by-program.bmp", "rb").read(), "the module's map differs from the program's"
a = np.random.default_rng(1).integers(0, 3, size=(40, 50), dtype=np.uint16)
assert (veldr.border_map(a) == expected_map(a)).all()
try:
    veldr.convert("missing.bmp", "o.bmp")
except FileNotFoundError as e:
    assert isinstance(e, veldr.InputError) and e.filename == "missing.bmp"
else:
    raise AssertionError("a missing input raised nothing")
PY
# pip takes away all it put there.
"$venv_python" -m pip uninstall -y veldr >/dev/null
[ -z "$(find "$site" -maxdepth 1 -name 'veldr*')" ] || { echo "left after uninstall: $(ls "$site" | grep veldr)"; exit 1; }
echo "pip install: 1 passed, 0 failed"
