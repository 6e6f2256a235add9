#!/usr/bin/env bash
# Runs a test program on a private D-Bus session bus, as a Wayland session
# would (so the global key goes to the desktop portal). Exit 77: no
# dbus-run-session.
set -euo pipefail
command -v dbus-run-session >/dev/null || exit 77
unset DISPLAY
export WAYLAND_DISPLAY=wayland-corvimesh-test XDG_SESSION_TYPE=wayland CORVIMESH_PRIVATE_BUS=1
dbus-run-session -- "$@" 2> >(grep -v "dbus-daemon" >&2)
