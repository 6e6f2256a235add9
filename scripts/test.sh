#!/usr/bin/env bash
# Sets up what is missing, builds and runs every test: once normally, once
# under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests
# under ThreadSanitizer, the fuzz targets over their seeds; makes the Debian
# package from the plain build and installs it in a clean Debian root (beside
# the sanitizer build), and runs the Windows build's tests under Wine. Each
# leg prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --test
echo "== set up in $SECONDS s"
source scripts/lib/build_flags.sh

jobs=$(nproc)
# Compiler results are kept between runs (a CI machine keeps /var/cache), so
# a run compiles again only what changed; paths count from the clone, so
# that a clone in another folder finds them too. The Windows build shares it.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CORVIMESH_CCACHE_DIR:-/var/cache/corvimesh-ccache} CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}
  mkdir -p "$CCACHE_DIR"
  ccache --zero-stats >/dev/null
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

build_tree() {
  local dir=$1; shift
  local start=$SECONDS
  cmake -S . -B "$dir" -G Ninja "${lean_cmake_args[@]}" "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" 2>&1 | tee "$dir/build.log"
  # A build prints none: one that appears is fixed, or silenced where it
  # arises with the reason.
  echo "== $dir built in $((SECONDS - start)) s, $(grep -c 'warning:' "$dir/build.log" || :) compiler warnings"
}
run_tests() {
  local dir=$1 start=$SECONDS
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600)
  echo "== $dir tests done in $((SECONDS - start)) s"
}

echo "== tests"
# Built with Debian's hardening flags: the Debian package is made from it.
build_tree build "${hardened_cmake_args[@]}"
run_tests build

# The package of the programs just tested, and its install in a clean root,
# which runs beside the sanitizer build (it waits on the mirror and on dpkg
# more than on the processor) and is waited for before any test starts.
echo "== Debian package"
deb_start=$SECONDS
deb=passed
deb_file=
if bash scripts/package-deb.sh --from build >build/package-deb.log 2>&1; then
  grep -v '^\[' build/package-deb.log | sed -n '/== deb: dependencies/,$p'
  deb_file=$(tail -n 1 build/package-deb.log)
  echo "== package made in $((SECONDS - deb_start)) s"
  bash scripts/test-deb-install.sh "$deb_file" >build/deb-install.log 2>&1 &
  deb_install=$!
else
  tail -n 40 build/package-deb.log
  deb=FAILED
fi

echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
build_tree build-asan -DCORVIMESH_SANITIZE=address,undefined
if [[ -n "$deb_file" ]]; then
  wait "$deb_install" || deb=FAILED
  cat build/deb-install.log
fi
echo "== Debian package leg $deb in $((SECONDS - deb_start)) s, overlapping the sanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan

# The tests whose subject is tasks meeting each other, under ThreadSanitizer.
echo "== concurrency tests under ThreadSanitizer"
tsan_start=$SECONDS
tsan_tests=(base_test store_test session_test hbp_client_test reflector_client_test
            reflector_udp_test web_test dmr_link_test reflector_link_test callers_test
            reflector_cert_login_test stored_reflector_links_test audio_loss_test
            playout_test netimpair_test reflector_playout_test masters_test ptt_test
            audio_nodevice_test audio_routes_test)
cmake -S . -B build-tsan -G Ninja "${lean_cmake_args[@]}" "${launcher[@]}" -DCORVIMESH_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target "${tsan_tests[@]}" 2>&1 | tee build-tsan/build.log
echo "== build-tsan built in $((SECONDS - tsan_start)) s, $(grep -c 'warning:' build-tsan/build.log || :) compiler warnings"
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
echo "tsan: $passed passed, $failed failed (leg $((SECONDS - tsan_start)) s, $SECONDS s since the start)"

# The fuzz targets, built with clang under ASan + UBSan, each replaying its
# seeds: the inputs that once found something stay found (fuzz/README.md).
echo "== fuzz targets replay their seeds"
fuzz_start=$SECONDS
fuzz=passed
bash fuzz/run.sh 0 "$jobs" 2>&1 | grep -v '^\[' || fuzz=FAILED
echo "== fuzz leg $fuzz in $((SECONDS - fuzz_start)) s"

# The Windows build: cross-built, its tests under Wine, the installer and the
# zip. After the Linux legs, which it does not touch.
echo "== Windows: cross build, tests under Wine, installer"
windows_start=$SECONDS
windows=passed
bash scripts/windows.sh --test || windows=FAILED
if ((${#launcher[@]})); then
  echo "== compiler cache: $(ccache --print-stats | awk -F'\t' '$1 ~ /^(direct|preprocessed)_cache_hit$/ { h += $2 }
    $1 ~ /^cache_miss$/ { m = $2 } END { printf "%d hits, %d misses", h, m }')"
fi
echo "== windows leg $windows in $((SECONDS - windows_start)) s ($SECONDS s since the start)"
((failed == 0)) && [[ "$windows" == passed && "$deb" == passed && "$fuzz" == passed ]]
