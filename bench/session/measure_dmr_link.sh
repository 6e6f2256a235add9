#!/bin/sh
# Runs the DMR link measurement and scores the speech loop with the shared
# intelligibility tool.
#   bench/session/measure_dmr_link.sh <build dir> [speech.raw] [seconds]
set -eu
build=$1
speech=${2:-/usr/share/codec2/raw/hts1a.raw}
seconds=${3:-20}
root=$(cd "$(dirname "$0")/../.." && pwd)
shared=${CORVIMESH_SHARED:-$root/../shared}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$build/bench/session/dmr_link_measure" "$speech" "$out" "$seconds"
if [ -f "$shared/tools/stoi.py" ]; then
  /usr/bin/python3 "$shared/tools/stoi.py" "$out/dmr_loop_in.raw" "$out/dmr_loop_out.raw" --fs 8000
else
  echo "no $shared/tools/stoi.py: intelligibility not scored"
fi
