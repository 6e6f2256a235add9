#!/usr/bin/env bash
# Installs what building, running and testing need, from Debian's packages
# (and playwright-core from npm for the page tests). Safe to run again.
#
#   scripts/setup.sh            building and running
#   scripts/setup.sh --package  and making the Debian package
#   scripts/setup.sh --test     and every test
set -euo pipefail
source "$(dirname "$0")/lib/apt.sh"

build_pkgs=(
  build-essential cmake pkg-config ninja-build
  libfmt-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev libcurl4-openssl-dev
  libopus-dev portaudio19-dev libasound2-dev libjack-jackd2-dev libspeexdsp-dev libsecret-1-dev libgtk-3-dev
  libxcb1-dev libxcb-xkb-dev libxkbcommon-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libpulse-dev
)
run_pkgs=(
  libwebkit2gtk-4.1-0 xdg-utils
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
)
test_pkgs=(
  xvfb xauth x11-utils xdotool chromium
  espeak-ng sox codec2 codec2-examples
  python3-numpy python3-scipy valgrind
  libwebrtc-audio-processing-dev
  clang-16 libclang-rt-16-dev
  gnome-keyring
)

# scripts/package-deb.sh, and for the tests scripts/test-deb-install.sh.
package_pkgs=(
  dpkg-dev lintian appstream desktop-file-utils librsvg2-bin
)

want=("${build_pkgs[@]}" "${run_pkgs[@]}")
case "${1:-}" in
  --test) want+=("${test_pkgs[@]}" "${package_pkgs[@]}" debootstrap) ;;
  --package) want+=("${package_pkgs[@]}") ;;
esac

# Node.js may come from elsewhere than Debian (with its own npm): only ask
# Debian for it when there is none.
if [[ "${1:-}" == "--test" ]] && ! command -v npm >/dev/null; then
  want+=(nodejs npm)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt_install "${missing[@]}"
fi

if [[ "${1:-}" == "--test" && -f tests/ui/package.json &&
      ( ! -d tests/ui/node_modules/playwright-core || ! -d tests/ui/node_modules/axe-core ) ]]; then
  (cd tests/ui && npm install --no-audit --no-fund --silent)
fi
