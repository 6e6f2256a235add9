#!/usr/bin/env bash
# Installs what is missing, builds and starts Corvimesh (arguments pass through).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVIMESH_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target corvimesh-desktop
exec build-release/src/app/corvimesh-desktop "$@"
