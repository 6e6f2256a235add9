#!/bin/sh
# Mouth-to-ear latency and CPU of two stations on a private sound server,
# on the DMR path and on the reflector path.
#   bench/session/measure_mouth_to_ear.sh <build dir> [bursts]
set -eu
build=$1
bursts=${2:-20}
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d /tmp/cm-m2e.XXXXXX)
trap '"$root/scripts/virtual_sound.sh" stop "$dir"; rm -rf "$dir"' EXIT
export $("$root/scripts/virtual_sound.sh" start "$dir")
# The machine's load goes with each figure.
for path in dmr reflector; do
  echo "load average before the $path run: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$build/bench/session/mouth_to_ear" "$path" "$bursts" 2>&1 | grep -v '^[0-9/]* [0-9:]* sunet: '
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
done
