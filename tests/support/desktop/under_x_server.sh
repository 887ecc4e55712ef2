#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb) with Qt's xcb platform, for the interface
# tests that need real X input (xdotool). Xvfb picks a free display itself (-displayfd), so
# several of these can run at once. The command's exit status is returned.
set -euo pipefail
dir="$(mktemp -d)"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 1 600); do
  [ -s "$dir/display" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
display="$(head -n 1 "$dir/display" 2>/dev/null || true)"
if [ -z "$display" ]; then
  echo "the X server did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi
status=0
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@" || status=$?
exit "$status"
