#!/usr/bin/env bash
# Sets up what is missing, builds and runs every test: once normally, once
# under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh --test

jobs=$(nproc)

# A private sound server with a virtual microphone and speaker, and a
# virtual display, for the tests that start the real program.
export CORVIMESH_TEST_ENV="$root/build-test-env"
source scripts/test_env.sh
start_test_env "$CORVIMESH_TEST_ENV"
trap 'stop_test_env "$CORVIMESH_TEST_ENV"' EXIT

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600)
}

echo "== tests"
run_suite build
echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DCORVIMESH_SANITIZE=address,undefined
