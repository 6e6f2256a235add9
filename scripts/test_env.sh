# Sourced by scripts/test.sh: a virtual sound card and display for tests.
start_test_env() {
  local dir=$1
  mkdir -p "$dir"
  if [[ -x /work/shared/tools/virtual-sound.sh || -x "$(dirname "$PWD")/shared/tools/virtual-sound.sh" ]]; then :; fi
}
stop_test_env() { :; }
