#!/usr/bin/env bash
# Runs the Windows build's tests under Wine: the test executables that need
# neither a display nor a sound card, then the program itself in browser mode.
#
#   run_wine_tests.sh --list        the test executables (CMake targets)
#   run_wine_tests.sh BUILD_DIR     run them from BUILD_DIR/bin
#
# Not run here, and why:
#   platform_secret_service_test  the Linux keyring (Secret Service)
#   platform_x11_key_test         the X server's key grab, under Xvfb
#   platform_config_test          the Linux configuration folder, key file and
#                                 keyring; platform_windows_test checks the
#                                 Windows ones (APPDATA, DPAPI, file lock)
#   audio_device_test, audio_tone_test, audio_stall_test, audio_loss_test
#                                 stop, start or probe the Linux sound server
#                                 and processes with POSIX calls
#   shell_test                    spawns and signals the Linux program; its
#                                 Windows counterpart is the program check below
#   dmr_playout_test              drives Linux tools (espeak-ng, sox) to make speech
#   web_ui_test                   needs Chromium and Node against the program
set -euo pipefail

tests=(
  texts_test base_test dmrfec_test opendmr_decode_test opendmr_encode_test
  vocoder_ambe_decoder_test vocoder_ambe_encoder_test vocoder_opus_test
  hbp_test hbp_client_test
  reflector_wire_test reflector_udp_test reflector_client_test reflector_credentials_test reflector_cert_login_test
  store_test platform_windows_test platform_input_test callers_test masters_test ptt_test
  playout_test audio_test app_test web_test
  session_test dmr_link_test reflector_link_test stored_reflector_links_test
)

if [[ "${1:-}" == --list ]]; then
  printf '%s\n' "${tests[@]}"
  exit 0
fi
[[ $# -eq 1 ]] || { echo "usage: $0 --list | BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
per_test_limit=${CORVIMESH_WINE_TEST_TIMEOUT:-300}

export WINEDEBUG=-all WINEARCH=win64
export WINEPREFIX=${CORVIMESH_WINEPREFIX:-${CORVIMESH_WIN_CACHE:-/var/cache/corvimesh-windows}/wine}
# No prompts to install Mono or Gecko; nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d "${TMPDIR:-/tmp}/corvimesh-wine-XXXXXX")
vsound=$work/vsound

volatile='HKCU\Volatile Environment'
restore_appdata() {
  wine reg add "$volatile" /v APPDATA /d 'C:\users\'"$(id -un)"'\AppData\Roaming' /f >/dev/null 2>&1 || true
}
cleanup() {
  restore_appdata
  wineserver -k >/dev/null 2>&1 || true
  bash "$root/scripts/virtual_sound.sh" stop "$vsound" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "wine: creating the prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  wineserver -w
fi
# One server for every run below.
wineserver -p >/dev/null 2>&1

passed=() failed=() again=()
for t in "${tests[@]}"; do
  exe=$build/bin/$t.exe
  log=$work/$t.log
  start=$(date +%s)
  if [[ ! -f "$exe" ]]; then
    echo "wine: $t MISSING ($exe)"; failed+=("$t"); continue
  fi
  if timeout -k 10 "$per_test_limit" wine "$exe" --gtest_brief=1 >"$log" 2>&1; then
    echo "wine: $t passed ($(($(date +%s) - start)) s)"; passed+=("$t")
    continue
  fi
  echo "wine: $t FAILED ($(($(date +%s) - start)) s)"; tail -n 60 "$log"
  # Wine itself is not free of timing faults: a program that fails once is
  # run once more, and one that then passes is named in the summary, not
  # hidden.
  if timeout -k 10 "$per_test_limit" wine "$exe" --gtest_brief=1 >"$log.again" 2>&1; then
    echo "wine: $t passed on a second run"; passed+=("$t"); again+=("$t")
  else
    echo "wine: $t FAILED again"; tail -n 60 "$log.again"; failed+=("$t")
  fi
done

# The program: starts in browser mode with a configuration folder of its own,
# writes its configuration, answers on the address it prints and ends when
# asked to (WM_CLOSE to its window, as Windows does when the user logs off).
program_check() {
  local appdata=$work/appdata out=$work/program.out url="" pid
  mkdir -p "$appdata"
  : >"$out"
  # Wine's PulseAudio driver reaches the private sound card the Linux tests use.
  bash "$root/scripts/virtual_sound.sh" start "$vsound" >/dev/null
  # Wine builds a program's APPDATA from the registry, not from ours.
  wine reg add "$volatile" /v APPDATA /d "$(winepath -w "$appdata")" /f >/dev/null 2>&1
  (
    export $(bash "$root/scripts/virtual_sound.sh" env "$vsound")
    exec xvfb-run -a -s "-screen 0 1024x768x24" \
      wine "$build/bin/corvimesh-desktop.exe" -browser -addr 127.0.0.1:0 >"$out" 2>&1
  ) &
  pid=$!
  for _ in $(seq 120); do
    url=$(grep -aoE 'http://127\.0\.0\.1:[0-9]+/' "$out" | head -n 1 || true)
    [[ -n "$url" ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  # It has read its configuration before it prints the address.
  restore_appdata
  if [[ -z "$url" ]]; then
    echo "program: printed no address"; cat "$out"; kill "$pid" 2>/dev/null; return 1
  fi
  if ! curl -fsS --max-time 20 "$url" | grep -q "<html"; then
    echo "program: $url does not serve the page"; return 1
  fi
  if ! curl -fsS --max-time 20 "${url}api/state" >/dev/null; then
    echo "program: ${url}api/state does not answer"; return 1
  fi
  if [[ -z "$(find "$appdata" -name corvimesh.json -size +0)" ]]; then
    echo "program: no configuration under APPDATA"; find "$appdata"; return 1
  fi
  WINEDEBUG=-all wine taskkill /im corvimesh-desktop.exe >/dev/null 2>&1 || true
  for _ in $(seq 60); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "program: did not end when asked"; kill "$pid"; return 1
  fi
  wait "$pid" || { echo "program: ended with status $?"; cat "$out"; return 1; }
}
start=$(date +%s)
if program_check; then
  echo "wine: program passed ($(($(date +%s) - start)) s)"; passed+=(program)
else
  echo "wine: program FAILED"; failed+=(program)
fi

echo "wine: ${#passed[@]} passed${again:+ (${again[*]} only on a second run)}, ${#failed[@]} failed${failed:+: ${failed[*]}}"
((${#failed[@]} == 0))
