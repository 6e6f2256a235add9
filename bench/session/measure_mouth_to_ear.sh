#!/bin/sh
# Mouth-to-ear latency and CPU of two stations on a private sound server,
# on the DMR path and on the reflector path.
#   bench/session/measure_mouth_to_ear.sh <build dir> [bursts]
# (the build configured with -DCORVIMESH_BENCH=ON, target mouth_to_ear)
set -eu
build=$1
bursts=${2:-20}
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d /tmp/cm-m2e.XXXXXX)
trap '"$root/scripts/virtual_sound.sh" stop "$dir"; rm -rf "$dir"' EXIT
export $("$root/scripts/virtual_sound.sh" start "$dir")
# The machine's load goes with each figure.
measure() {
  echo "load average before \"$*\": $(cut -d' ' -f1-3 /proc/loadavg)"
  "$build/bench/session/mouth_to_ear" "$@" 2>&1 |
    grep -v -e '^[0-9/]* [0-9:]* sunet: ' -e '^ALSA lib' -e 'jack' -e 'Jack' -e '^Cannot connect'
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
}
measure dmr "$bursts"
measure reflector "$bursts"
# Every call opens the streams again (they close when quiet).
measure dmr "$bursts" cold
