#!/usr/bin/env bash
# Runs a test program on a private X server (Xvfb), with xdotool at hand.
# Exit 77: the tools are missing. No reset: a server that resets when its
# last client leaves refuses the next test's connection meanwhile.
set -euo pipefail
command -v Xvfb >/dev/null && command -v xdotool >/dev/null || exit 77
dir=$(mktemp -d)
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 640x480x24 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do
  [[ -s "$dir/display" ]] && break
  sleep 0.05
done
[[ -s "$dir/display" ]] || { cat "$dir/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$dir/display")"
unset WAYLAND_DISPLAY XDG_SESSION_TYPE
"$@"
