#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a given time.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS: how long each target runs (default 60). TARGET: names such as p2p_engine or
# p2p_engine_fuzz (default: every target). TAVROLINDE_FUZZ_PARALLEL runs that many targets
# at once (default 1); TAVROLINDE_FUZZ_BUILD names the build folder (default build-fuzz/);
# TAVROLINDE_FUZZ_ARGS adds libFuzzer options (after the script's own, so they win).
#
# Each target starts from its corpus tests/fuzz/NAME_corpus (when there is one) and from what
# earlier runs found, kept in BUILD/corpus/NAME; the repository's corpus is only read. A
# finding is written to BUILD/artifacts/NAME/; the whole output is in BUILD/logs/NAME.log.
# At the end every target's executions and coverage are printed; the exit status is 1 when a
# target found anything.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TAVROLINDE_FUZZ_BUILD:-$root/build-fuzz}"
parallel="${TAVROLINDE_FUZZ_PARALLEL:-1}"

seconds=60
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi

all=()
for src in "$root"/tests/fuzz/*_fuzz.cpp; do
  all+=("$(basename "$src" .cpp)")
done
targets=()
if [ $# -eq 0 ]; then
  targets=("${all[@]}")
else
  for t in "$@"; do
    t="${t%_fuzz}_fuzz"
    if [ ! -f "$root/tests/fuzz/$t.cpp" ]; then
      echo "no fuzz target $t (there are: ${all[*]})" >&2
      exit 2
    fi
    targets+=("$t")
  done
fi

"$root/scripts/install-deps.sh"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Optimised, with assertions kept.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DTAVROLINDE_FUZZ=ON -DTAVROLINDE_SANITIZE=ON \
  -DTAVROLINDE_TESTS=OFF -DTAVROLINDE_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${TAVROLINDE_FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}"
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/tavrolinde-tests/session-bus"
unset AT_SPI_BUS_ADDRESS

run_one() {
  local t="$1"
  local corpus=("$build/corpus/$t")
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t" "$build/logs"
  if [ -d "$root/tests/fuzz/${t}_corpus" ]; then
    corpus+=("$root/tests/fuzz/${t}_corpus")
  fi
  local bin="$build/tests/fuzz/$t"
  echo "$t: running for ${seconds}s"
  touch "$build/logs/$t.start"
  # The working folder is the target's own, so that anything a target leaves lands there. The
  # program's own log (standard output) is dropped; findings are reported on standard error.
  (cd "$build/artifacts/$t" &&
    "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 \
      -artifact_prefix="$build/artifacts/$t/" ${TAVROLINDE_FUZZ_ARGS:-} "${corpus[@]}") >"$build/logs/$t.log" 2>&1 || true
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
printf '\n%-22s %14s %8s %8s  %s\n' target executions cov ft result
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  done_line="$(grep -E '^Done [0-9]+ runs' "$log" | tail -n 1 || true)"
  last="$(grep -oE '#[0-9]+[[:space:]]+[A-Z]+[[:space:]]+cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)"
  runs="$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' <<<"$done_line")"
  # A run that stopped on a finding has no closing line: its last status line counts.
  [ -n "$runs" ] || runs="$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$last")"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
  findings="$(find "$build/artifacts/$t" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \) -newer "$build/logs/$t.start" 2>/dev/null || true)"
  if [ -z "$done_line" ] || [ -n "$findings" ]; then
    result="FOUND: see $log ${findings//$'\n'/ }"
    status=1
  else
    result="ok"
  fi
  printf '%-22s %14s %8s %8s  %s\n' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit "$status"
