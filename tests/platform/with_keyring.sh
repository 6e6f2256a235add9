#!/usr/bin/env bash
# Runs a test program on a private session bus with a Secret Service of its
# own (gnome-keyring, login keyring unlocked), in a temporary home, so that
# no test touches the user's real keyring. Exit 77: the tools are missing.
set -euo pipefail
command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null || exit 77
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/share" XDG_RUNTIME_DIR="$home/run"
unset DISPLAY WAYLAND_DISPLAY
# shellcheck disable=SC2016
dbus-run-session -- bash -c 'printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' _ "$@" 2> >(grep -v "dbus-daemon" >&2)
