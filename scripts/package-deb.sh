#!/usr/bin/env bash
# Builds the Debian package corvimesh_<version>_<arch>.deb in build-deb/:
# the programs built with Debian's hardening flags, installed by CMake's
# rules into a staging folder, the icon rendered at the hicolor sizes, the
# dependencies read from what the programs link (dpkg-shlibdeps), then
# checked with desktop-file-validate, appstreamcli and lintian.
#
#   scripts/package-deb.sh               builds the programs in build-deb/build
#   scripts/package-deb.sh --from DIR    takes them from a build made already
#                                        with the same flags (scripts/test.sh
#                                        packages the ones its tests ran)
#
# The package's path is the last line printed. Packages: scripts/setup.sh
# --package installs them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/build_flags.sh
out=$PWD/build-deb
build=$out/build
case "${1:-}" in
  "") ;;
  --from) [[ -f "${2:-}/CMakeCache.txt" ]] || { echo "usage: $0 [--from BUILD_DIR]" >&2; exit 2; }; build=$(realpath "$2") ;;
  *) echo "usage: $0 [--from BUILD_DIR]" >&2; exit 2 ;;
esac
# The tree dpkg-shlibdeps expects: the package's files in debian/<package>.
tree=$out/tree
stage=$tree/debian/corvimesh

version=$(sed -n 's/.*kProductVersion = "\([0-9.]*\)".*/\1/p' src/base/product.h)
arch=$(dpkg --print-architecture)
deb=$out/corvimesh_${version}_${arch}.deb
# Every date in the package is the last commit's, so that the same tree
# makes the same package.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

bash scripts/setup.sh --package
if [[ -z "${2:-}" ]]; then
  echo "== deb: build"
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build" -G Ninja "${lean_cmake_args[@]}" "${hardened_cmake_args[@]}" -DCORVIMESH_TESTS=OFF \
    "${launcher[@]}" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target corvimesh-desktop corvimesh-ambe
fi

echo "== deb: contents"
rm -rf "$tree"
mkdir -p "$tree/debian"
DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >/dev/null
# As Debian's own packages are stripped: without the compilers' notes either.
strip --remove-section=.comment --remove-section=.note "$stage"/usr/bin/*
share=$stage/usr/share
for size in 16 24 32 48 64 128 256; do
  dir=$share/icons/hicolor/${size}x${size}/apps
  mkdir -p "$dir"
  rsvg-convert -w "$size" -h "$size" "$share/icons/hicolor/scalable/apps/ro.corvimesh.Corvimesh.svg" \
    -o "$dir/ro.corvimesh.Corvimesh.png"
done
gzip -9n "$share"/man/man1/*.1
doc=$share/doc/corvimesh
install -D -m 644 packaging/copyright "$doc/copyright"
maintainer="Corvimesh developers <dev@corvimesh.ro>"
{
  echo "corvimesh ($version) unstable; urgency=medium"
  echo
  echo "  * Corvimesh $version."
  echo
  echo " -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"
# Owner-writable, readable by all, whatever the umask was.
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f ! -path "$stage/usr/bin/*" -exec chmod 644 {} +

echo "== deb: dependencies from what the programs link"
printf 'Source: corvimesh\n\nPackage: corvimesh\nArchitecture: any\n' >"$tree/debian/control"
mkdir -p "$stage/DEBIAN"  # how it tells the package's root
depends=$(cd "$tree" && dpkg-shlibdeps -O -edebian/corvimesh/usr/bin/corvimesh-desktop \
            -edebian/corvimesh/usr/bin/corvimesh-ambe | sed -n 's/^shlibs:Depends=//p')
[[ -n "$depends" ]] || { echo "deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
echo "   Depends: $depends"

# Recommends: what the program loads or starts only when it is there (the
# window's engine, the browser opener, ALSA's way to the sound server);
# without them it still runs.
cat >"$stage/DEBIAN/control" <<EOF
Package: corvimesh
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends
Recommends: libwebkit2gtk-4.1-0, xdg-utils, libasound2-plugins
Section: hamradio
Priority: optional
Homepage: https://corvimesh.ro
Description: voice client for DMR talkgroups and SvxLink reflectors
 Corvimesh lets a radio amateur with a headset and no radio listen and talk
 on the talkgroups of DMR masters (HomeBrew repeater protocol, AMBE+2 voice)
 and on SvxLink reflectors (Opus voice, encrypted from protocol 3 on), one
 connection at a time. Its interface is a local web page shown in a window
 of its own, or in the system browser.
EOF
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

rm -f "$out"/corvimesh_*.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null

echo "== deb: checks"
desktop-file-validate "$share/applications/ro.corvimesh.Corvimesh.desktop"
appstreamcli validate --no-net "$share/metainfo/ro.corvimesh.Corvimesh.metainfo.xml" | sed -n 's/^./   &/p'
# Errors fail the package; the warnings are printed.
lint=0
report=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1) || lint=$?
{ grep -v 'running with root privileges' <<<"$report" || :; } | sed -n 's/^./   lintian: &/p'
((lint == 0)) || { echo "deb: lintian found errors (above)" >&2; exit 1; }
echo "$deb"
