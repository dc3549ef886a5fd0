#!/usr/bin/env bash
# consume.sh ROOT PREFIX SOURCE_DIR WORK: builds the consumer project and the
# library's example (docs/library.md) against the library installed under ROOT/PREFIX, once
# with find_package and once with pkg-config, using the public header alone,
# and runs both; ROOT/PREFIX/bin/veldr must be the program.
set -euo pipefail
root=$1 prefix=$2 source=$3 work=$4
installed="$root$prefix"

# The library's example: the first C++ block of its page.
awk '/^```cpp$/ {on = 1; next} /^```$/ && on {exit} on' "$source/docs/library.md" > "$work/example.cpp"
[ -s "$work/example.cpp" ] || { echo "no C++ example in docs/library.md"; exit 1; }

cmake -S "$source/tests/consumer" -B "$work/by-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$installed" \
  -DEXAMPLE="$work/example.cpp" >/dev/null
cmake --build "$work/by-cmake" >/dev/null

pc_dir=$(dirname "$(find "$installed" -name veldr.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs veldr)
mkdir -p "$work/by-pkg-config"
for program in consumer:"$source/tests/consumer/main.cpp" example:"$work/example.cpp"; do
  # shellcheck disable=SC2086
  c++ -std=c++17 "${program#*:}" -o "$work/by-pkg-config/${program%%:*}" $flags
done

"$installed/bin/veldr" "$source/examples/map.bmp" "$work/by-program.bmp"
for way in by-cmake by-pkg-config; do
  [ "$("$work/$way/consumer")" = ok ] || { echo "consumer built $way is wrong"; exit 1; }
  "$work/$way/example" "$source/examples/map.bmp" "$work/$way.bmp"
  cmp -s "$work/$way.bmp" "$work/by-program.bmp" || { echo "example built $way differs from the program"; exit 1; }
done
