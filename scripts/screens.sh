#!/usr/bin/env bash
# Writes the interface's screens as PNG files: builds the interface test programs and runs
# them under Xvfb on the xcb platform with TAVROLINDE_SCREENS set, so that every named screen
# is saved as <DIR>/ui<N>-<widget>-<W>x<H>-<state>.png.
#   scripts/screens.sh [DIR]     (default DIR: screens/ in the build folder)
# The build folder is the test build (TAVROLINDE_TEST_BUILD, default build-test/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TAVROLINDE_TEST_BUILD:-$root/build-test}"
out="${1:-$build/screens}"

"$root/scripts/install-deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVROLINDE_SANITIZE=ON \
    -DTAVROLINDE_TESTS=ON -DTAVROLINDE_BENCH=ON
fi
# The interface test programs: one per folder below tests/desktop.
mapfile -t programs < <(cmake --build "$build" --target help | sed -n 's/^\(test_desktop_[A-Za-z0-9_]*\):.*/\1/p' | sort -u)
if [ ${#programs[@]} -eq 0 ]; then
  echo "no interface test programs found in $build" >&2
  exit 1
fi
cmake --build "$build" -j "$(nproc)" --target "${programs[@]}"

mkdir -p "$out"
out="$(cd "$out" && pwd)"
export QT_QPA_PLATFORM=xcb TAVROLINDE_SCREENS="$out"
# Leak reports of the X libraries are no concern of a screen run.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
status=0
for program in "${programs[@]}"; do
  binary="$(find "$build/tests/desktop" -maxdepth 1 -type f -name "$program" -perm -u+x | head -n 1)"
  [ -n "$binary" ] || continue
  echo "== $program"
  if ! xvfb-run -a -s "-screen 0 1280x1024x24" "$binary" --gtest_brief=1; then
    echo "$program: some tests failed" >&2
    status=1
  fi
done
echo "screens in $out:"
ls "$out"
exit $status
