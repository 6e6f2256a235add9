#!/usr/bin/env bash
# Sets up what is missing, builds and runs every test: once normally, once
# under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests
# under ThreadSanitizer, then the Windows build's tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --test
echo "== set up in $SECONDS s"

jobs=$(nproc)
# Line tables are all a sanitizer report needs; full debug information
# made every build a third slower.
lean=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

run_suite() {
  local dir=$1; shift
  local start=$SECONDS
  cmake -S . -B "$dir" -G Ninja "${lean[@]}" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== $dir built in $((SECONDS - start)) s"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600)
  echo "== $dir done in $((SECONDS - start)) s"
}

echo "== tests"
run_suite build
echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DCORVIMESH_SANITIZE=address,undefined

# The tests whose subject is tasks meeting each other, under ThreadSanitizer.
echo "== concurrency tests under ThreadSanitizer"
tsan_tests=(base_test store_test session_test hbp_client_test reflector_client_test
            reflector_udp_test web_test dmr_link_test reflector_link_test callers_test
            reflector_cert_login_test stored_reflector_links_test audio_loss_test
            playout_test netimpair_test reflector_playout_test masters_test ptt_test
            audio_nodevice_test audio_routes_test)
cmake -S . -B build-tsan -G Ninja "${lean[@]}" -DCORVIMESH_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target "${tsan_tests[@]}"
passed=0 failed=0
for t in "${tsan_tests[@]}"; do
  bin=$(find build-tsan/tests -type f -name "$t" -perm -u+x | head -n 1)
  # The sound server's client libraries are not instrumented (see the file).
  if TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/audio/sound_libraries.tsan.supp" "$bin" --gtest_brief=1 >"build-tsan/$t.log" 2>&1; then
    echo "tsan: $t passed"; passed=$((passed + 1))
  else
    echo "tsan: $t FAILED"; tail -n 60 "build-tsan/$t.log"; failed=$((failed + 1))
  fi
done
echo "tsan: $passed passed, $failed failed ($SECONDS s since the start)"

# The Windows build: cross-built, its tests under Wine, the installer and the
# zip. After the Linux legs, which it does not touch.
echo "== Windows: cross build, tests under Wine, installer"
windows_start=$SECONDS
windows=passed
bash scripts/windows.sh --test || windows=FAILED
echo "== windows leg $windows in $((SECONDS - windows_start)) s ($SECONDS s since the start)"
((failed == 0)) && [[ "$windows" == passed ]]
