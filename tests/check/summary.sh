#!/usr/bin/env bash
# scripts/check run on stand-ins for cmake and for what it builds: a stage
# that fails is named on the summary line, the stages after it still run,
# and the check ends with status 1; a check with no failure ends with 0.
#
#     summary.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/build/release/tests" "$tree/build/fuzz/fuzz" "$tree/build/wineprefix" "$work/bin"
cp "$source_dir/scripts/check" "$tree/scripts/check"
# cmake notes what it was asked and fails the presets named in FAIL.
cat >"$work/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "cmake $*" >>"$LOG"
for preset in $FAIL; do
  [[ " $* " == *" --preset $preset "* ]] && exit 1
done
exit 0
STUB
# The built tests and fuzzer pass, unless FAIL names them too.
for tool in build/release/tests/e2e_tests build/fuzz/fuzz/fuzz_convert; do
  printf '#!/usr/bin/env bash\n[[ " $FAIL " != *" %s "* ]]\n' "$(basename "$tool")" >"$tree/$tool"
done
chmod +x "$work/bin/cmake" "$tree/build/release/tests/e2e_tests" "$tree/build/fuzz/fuzz/fuzz_convert"

windows_runs=0
command -v x86_64-w64-mingw32-g++-posix >/dev/null && [ -x /usr/lib/wine/wine64 ] && windows_runs=1
status=0

# Runs the check with FAIL as given and checks its last two lines, its status and the presets it got to.
expect() {
  local fail=$1 seconds=$2 summary=$3 count=$4 want_status=$5 reached=$6
  : >"$work/log"
  local said got=0
  said=$(cd "$tree" && PATH="$work/bin:$PATH" LOG="$work/log" FAIL="$fail" FUZZ_SECONDS=$seconds scripts/check 2>&1) ||
    got=$?
  local last two
  last=$(tail -n 1 <<<"$said")
  two=$(tail -n 2 <<<"$said" | head -n 1)
  if [ "$two" != "check: $summary" ] || [ "$last" != "check: $count" ] || [ "$got" != "$want_status" ] ||
    ! grep -q -- "$reached" "$work/log"; then
    echo "FAIL: with '$fail' failing, got status $got and:"
    echo "$said"
    echo "--- cmake was asked:"
    cat "$work/log"
    status=1
  else
    echo "ok: with '$fail' failing: $last"
  fi
}

if [ "$windows_runs" = 1 ]; then
  expect "release" 0 "passed: sanitizers, windows; failed: release; skipped: fuzzing" \
    "2 passed, 1 failed, 1 skipped" 1 "--preset windows"
  expect "asan fuzz_convert" 5 "passed: release, windows; failed: sanitizers, fuzzing 5 s" \
    "2 passed, 2 failed, 0 skipped" 1 "--preset fuzz"
  expect "e2e_tests" 0 "passed: release, sanitizers; failed: windows; skipped: fuzzing" \
    "2 passed, 1 failed, 1 skipped" 1 "--preset windows"
  expect "" 5 "passed: release, sanitizers, windows, fuzzing 5 s" "4 passed, 0 failed, 0 skipped" 0 "--preset fuzz"
else
  expect "release" 0 "passed: sanitizers; failed: release; skipped: windows, fuzzing" \
    "1 passed, 1 failed, 2 skipped" 1 "--workflow --preset asan"
  expect "asan fuzz_convert" 5 "passed: release; failed: sanitizers, fuzzing 5 s; skipped: windows" \
    "1 passed, 2 failed, 1 skipped" 1 "--preset fuzz"
  expect "" 5 "passed: release, sanitizers, fuzzing 5 s; skipped: windows" "3 passed, 0 failed, 1 skipped" 0 \
    "--preset fuzz"
fi
exit $status
