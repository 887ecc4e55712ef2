#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TAVROLINDE_TEST_BUILD:-$root/build-test}"

"$root/scripts/install-deps.sh"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}"
# The tests use no D-Bus session bus: an address where nothing listens keeps libdbus from
# starting one (tests/support/no_session_bus.h does the same in the test programs).
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/tavrolinde-tests/session-bus"
unset AT_SPI_BUS_ADDRESS

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVROLINDE_SANITIZE=ON \
  -DTAVROLINDE_TESTS=ON -DTAVROLINDE_BENCH=ON
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
