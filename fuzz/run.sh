#!/usr/bin/env bash
# Builds every libFuzzer target under AddressSanitizer + UndefinedBehavior-
# Sanitizer and runs them all at once, each for the same time on its seed
# corpus, a few at a time; prints each target's runs, coverage and findings.
#
#   fuzz/run.sh [seconds per target, default 900] [targets at once, default 6] [target...]
#
# Named targets run alone; without names, all of them. With 0 seconds each
# target only replays its seeds and the work corpus (the tests' leg does so);
# the exit status says whether any target found something.
#
# New inputs go to build-fuzz/corpus/<target> (seeds are only read); a
# finding is saved beside its log in build-fuzz/runs/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-900}
parallel=${2:-6}
only=("${@:3}")

# target, its folder under build-fuzz/fuzz, its seed corpus (or -), and
# whether an input leaves nothing behind it (leak detection on) or shares
# state with the next ones (off).
targets=(
  "hbp_fuzz                          hbp       fuzz/hbp/corpus                       shared"
  "alias_fuzz                        hbp       -                                     alone"
  "options_fuzz                      hbp       fuzz/hbp/options_corpus               alone"
  "host_list_fuzz                    masters   fuzz/masters/corpus                   alone"
  "opendmr_fuzz                      opendmr   fuzz/opendmr/corpus                   alone"
  "reflector_fuzz_control            reflector -                                     alone"
  "reflector_fuzz_udp                reflector -                                     alone"
  "reflector_fuzz_client             reflector -                                     alone"
  "reflector_fuzz_encrypted_channel  reflector fuzz/reflector/corpus_encrypted_channel alone"
  "store_file_fuzz                   store     fuzz/store/corpus                     alone"
  "web_fuzz                          web       fuzz/web/corpus                       alone"
  "web_server_fuzz                   web       fuzz/web/corpus_server                shared"
  "user_db_fuzz                      callers   fuzz/callers/corpus                   alone"
  "audio_path_fuzz                   playout   fuzz/playout/corpus                   alone"
)

# Debian 12's g++ 12 headers offer std::expected to clang only when told the
# concepts level it really supports.
flags='-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined'
sanitize='-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined'
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 "${launcher[@]}" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
      -DCMAKE_CXX_FLAGS="$flags $sanitize" -DCMAKE_C_FLAGS="$sanitize" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
      -DCORVIMESH_FUZZ=ON -DCORVIMESH_TESTS=OFF >/dev/null
if ((${#only[@]})); then
  chosen=()
  for t in "${targets[@]}"; do
    for o in "${only[@]}"; do [[ $(awk '{print $1}' <<<"$t") == "$o" ]] && chosen+=("$t"); done
  done
  targets=("${chosen[@]}")
fi
names=()
for t in "${targets[@]}"; do names+=("$(awk '{print $1}' <<<"$t")"); done
cmake --build build-fuzz -j"$parallel" --target "${names[@]}"

run_one() {
  read -r name folder seeds state <<<"$1"
  local out=build-fuzz/runs/$name corpus=build-fuzz/corpus/$name
  mkdir -p "$out" "$corpus"
  local leaks=1
  [[ $state == shared ]] && leaks=0
  local dirs=("$corpus")
  [[ $seeds != - ]] && dirs+=("$seeds")
  # A target whose inputs share a running server leaves its tasks' memory
  # live at exit: no leak check then either.
  local length=(-max_total_time="$seconds")
  ((seconds == 0)) && length=(-runs=0)
  if ASAN_OPTIONS=detect_leaks=$leaks UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "build-fuzz/fuzz/$folder/$name" "${length[@]}" -detect_leaks=$leaks -rss_limit_mb=4096 \
       -print_final_stats=1 -artifact_prefix="$out/" "${dirs[@]}" >"$out/log" 2>&1; then
    result=clean
  else
    result="FINDING (see $out/log)"
  fi
  # The last status line holds the totals: runs, cov (edges) and ft (features).
  local last
  last=$(grep -E '^#[0-9]+' "$out/log" | tail -n 1 || true)
  printf '%-34s %s | %s | leaks %s\n' "$name" "$result" "$(sed -E 's/^#([0-9]+)\s+\S+\s+cov: ([0-9]+) ft: ([0-9]+).*exec\/s: ([0-9]+).*/runs \1, cov \2, ft \3, \4 exec\/s/' <<<"$last")" \
    "$([[ $leaks == 1 ]] && echo on || echo off)"
  [[ $result == clean ]]
}
export -f run_one
export seconds
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {}
