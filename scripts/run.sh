#!/usr/bin/env bash
# Installs what is missing, builds the player (release) and starts it. Without a display
# it starts under xvfb-run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TAVROLINDE_RUN_BUILD:-$root/build-release}"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVROLINDE_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target tavrolinde

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  exec xvfb-run -a "$build/desktop/tavrolinde" "$@"
fi
exec "$build/desktop/tavrolinde" "$@"
