#!/usr/bin/env bash
# Builds Corvimesh for 64-bit Windows on Debian 12 (as root): the libraries
# from Debian's source packages with the MinGW-w64 cross compiler (cached
# outside the clone, one folder per package version), the executables, the
# installer and the zip.
#
#   scripts/windows.sh           dependencies, executables, installer, zip
#   scripts/windows.sh --test    the same, and the tests under Wine
#   scripts/windows.sh --deps    only the dependencies
#
# CORVIMESH_WIN_CACHE: where the built libraries are kept
#   (default /var/cache/corvimesh-windows).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
root=$PWD

mode=${1:-all}
case "$mode" in all | --test | --deps) ;; *) echo "usage: $0 [--test|--deps]" >&2; exit 2 ;; esac

cache=${CORVIMESH_WIN_CACHE:-/var/cache/corvimesh-windows}
prefix=$cache/prefix
host=x86_64-w64-mingw32
jobs=$(nproc)
build=$root/build-windows

stage_start=0
stage() { stage_start=$(date +%s); echo "== windows: $1"; }
stage_done() { echo "== windows: $1 took $(($(date +%s) - stage_start)) s"; }

# --- tools -------------------------------------------------------------------
stage "tools"
tools=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
       wine64 nsis zip dpkg-dev cmake ninja-build pkg-config make perl autoconf automake libtool)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Source packages need a deb-src entry for the mirror and suites already used.
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  src_list=/etc/apt/sources.list.d/corvimesh-deb-src.sources
  : >"$src_list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ "$f" == "$src_list" ]] && continue
    # Each stanza with Types: deb becomes one with Types: deb-src (only Debian's own).
    awk 'BEGIN { RS=""; ORS="\n\n" }
         /Types:[ \t]*deb([ \t]|\n|$)/ && /deb\.debian\.org/ { sub(/Types:[ \t]*deb/, "Types: deb-src"); print }' "$f" >>"$src_list"
  done
  if [[ -f /etc/apt/sources.list ]]; then
    grep -E '^deb[[:space:]].*deb\.debian\.org' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      >/etc/apt/sources.list.d/corvimesh-deb-src.list || rm -f /etc/apt/sources.list.d/corvimesh-deb-src.list
  fi
  apt-get update -qq
fi
stage_done "tools"

# --- dependencies --------------------------------------------------------------
mkdir -p "$cache/src" "$prefix"
toolchain=$root/cmake/mingw-w64.cmake

# The versions of a source package the mirror lists, newest first. A suite's
# index can name a version its pool no longer (or not yet) holds, so the next
# one is tried when a download fails.
src_versions() { apt-cache showsrc "$1" | awk '/^Version:/ { print $2 }' | sort -Vr | uniq; }

# Unpacks version $2 of source package $1 as folder $3; fails when the
# mirror does not have it.
fetch_src() {
  local pkg=$1 ver=$2 dir=$3 tmp
  [[ -d "$dir" ]] && return 0
  tmp=$(mktemp -d "$cache/src/.get-XXXXXX")
  if ! (cd "$tmp" && apt-get source -qq "$pkg=$ver" >"$tmp.log" 2>&1); then
    rm -rf "$tmp" "$tmp.log"
    return 1
  fi
  mv "$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n 1)" "$dir"
  rm -rf "$tmp" "$tmp.log"
}

cross_cmake() {
  local src=$1 out=$2; shift 2
  cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >/dev/null
  cmake --build "$out" -j"$jobs" >/dev/null
  cmake --install "$out" >/dev/null
}

build_openssl() {
  local src=$1 out=$2
  mkdir -p "$out"
  (cd "$out" && "$src/Configure" mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
     no-shared no-tests no-docs no-apps no-module no-engine no-dso no-ui-console no-legacy \
     >/dev/null 2>&1 || "$src/Configure" mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
     no-shared no-tests no-module no-engine no-dso no-ui-console no-legacy >/dev/null)
  (cd "$out" && make -j"$jobs" build_libs >/dev/null && make install_dev >/dev/null)
}

build_opus() {
  # The CMake files of this release are incomplete; autotools it is. Its
  # _FORTIFY_SOURCE checks (which it adds unless already defined) would need
  # libssp.
  local src=$1 out=$2
  mkdir -p "$out"
  (cd "$out" && "$src/configure" --host=$host --prefix="$prefix" --disable-shared --enable-static \
     --disable-doc --disable-extra-programs CFLAGS="-O2 -D_FORTIFY_SOURCE=0" && make -j"$jobs" && make install)
}

build_portaudio19() {
  # Its CMake build installs only the DLL; the autotools one writes a .pc
  # that lists the Windows libraries a static link needs.
  # It builds only in its own tree.
  local src=$1 out=$2
  cp -a "$src/." "$out/"
  # Its WASAPI code takes the system's headers only from MSVC and otherwise
  # brings copies for an old MinGW; MinGW-w64 has the real ones (lower case).
  rm -f "$out"/src/hostapi/wasapi/mingw-include/*.h
  sed -i -e 's/#if defined(_MSC_VER) && (_MSC_VER >= 1400)$/#if 1/' \
    -e 's/<Avrt.h>/<avrt.h>/; s/<Audioclient.h>/<audioclient.h>/' \
    -e 's/<functiondiscoverykeys.h>/<functiondiscoverykeys_devpkey.h>/' "$out/src/hostapi/wasapi/pa_win_wasapi.c"
  (cd "$out" && ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
     --with-winapi=wmme,wasapi && make -j"$jobs" lib/libportaudio.la && make install)
}

build_fmtlib() { cross_cmake "$1" "$2" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON; }
build_googletest() { cross_cmake "$1" "$2" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF; }
build_nlohmann-json3() { cross_cmake "$1" "$2" -DJSON_BuildTests=OFF -DJSON_Install=ON; }

build_speexdsp() {
  local src=$1 out=$2
  [[ -x "$src/configure" ]] || (cd "$src" && autoreconf -fi >/dev/null 2>&1)
  mkdir -p "$out"
  (cd "$out" && "$src/configure" --host=$host --prefix="$prefix" --disable-shared --enable-static \
     --disable-examples >/dev/null && make -j"$jobs" >/dev/null && make install >/dev/null)
}

build_curl() {
  # HTTPS only, over the OpenSSL built above; Windows' certificate store is
  # reached through CURLSSLOPT_NATIVE_CA.
  cross_cmake "$1" "$2" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_USE_SCHANNEL=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

build_cpp-httplib() {
  # Header only; the project finds it through pkg-config.
  local src=$1
  install -D -m 644 "$src/httplib.h" "$prefix/include/httplib.h"
  local ver
  ver=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$src/httplib.h")
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library
Version: ${ver:-0}
Requires: openssl
Libs: -lws2_32 -lcrypt32
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT
EOF
}

# Order matters: curl needs OpenSSL.
deps=(openssl opus portaudio19 fmtlib googletest speexdsp curl nlohmann-json3 cpp-httplib)
stage "dependencies"
for pkg in "${deps[@]}"; do
  done_pkg=
  for ver in $(src_versions "$pkg"); do
    stamp=$cache/$pkg-$ver/.built
    if [[ -f "$stamp" ]]; then
      echo "   $pkg $ver: cached"; done_pkg=1; break
    fi
    src=$cache/src/$pkg-$ver
    t0=$(date +%s)
    fetch_src "$pkg" "$ver" "$src" || { echo "   $pkg $ver: not on the mirror"; continue; }
    out=$cache/$pkg-$ver/build
    rm -rf "$out"; mkdir -p "$out"
    "build_$pkg" "$src" "$out" >"$cache/$pkg-$ver/build.log" 2>&1 ||
      { tail -n 15 "$cache/$pkg-$ver/build.log" | cut -c1-300; echo "windows: $pkg failed to build" >&2; exit 1; }
    rm -rf "$out"
    touch "$stamp"
    echo "   $pkg $ver: built in $(($(date +%s) - t0)) s"
    done_pkg=1; break
  done
  [[ -n "$done_pkg" ]] || { echo "windows: no source of $pkg could be fetched" >&2; exit 1; }
done
stage_done "dependencies"
[[ -w /work ]] && echo "$prefix" >/work/WIN_PREFIX 2>/dev/null || true
[[ "$mode" == --deps ]] && exit 0

# --- executables ---------------------------------------------------------------
stage "cross build"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCORVIMESH_WIN_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCORVIMESH_TESTS=ON -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$build/bin" \
  "${launcher[@]}" >/dev/null
programs=(corvimesh-desktop corvimesh-ambe)
targets=("${programs[@]}")
if [[ "$mode" == --test ]]; then
  mapfile -t -O "${#targets[@]}" targets < <(bash tests/windows/run_wine_tests.sh --list)
fi
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

# Nothing but Windows' own DLLs may be needed.
windows_dlls='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|crypt32|bcrypt|iphlpapi|winmm|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|comdlg32|shlwapi|secur32|dwmapi|avrt|rpcrt4|uuid|version|ntdll|psapi|userenv)\.dll$'
for p in "${programs[@]}"; do
  dlls=$($host-objdump -p "$build/bin/$p.exe" | awk '/DLL Name:/ { print tolower($3) }' | sort -u)
  echo "   $p.exe needs: $(echo $dlls)"
  if grep -vE "$windows_dlls" <<<"$dlls"; then
    echo "windows: $p.exe needs a DLL that is not part of Windows (above)" >&2; exit 1
  fi
done
stage_done "cross build"

if [[ "$mode" == --test ]]; then
  stage "tests under Wine"
  bash tests/windows/run_wine_tests.sh "$build"
  stage_done "tests under Wine"
fi

# --- installer and zip -----------------------------------------------------------
stage "installer"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
dist=$build/dist
rm -rf "$dist"; mkdir -p "$dist/files"
for p in "${programs[@]}"; do
  $host-strip -o "$dist/files/$p.exe" "$build/bin/$p.exe"
done
makensis -V2 -DVERSION="$version" -DFILES="$dist/files" -DOUTFILE="$dist/Corvimesh-Setup-$version.exe" \
  installer/corvimesh.nsi
zip_root=corvimesh-$version-windows-x64
rm -rf "$dist/$zip_root"; cp -r "$dist/files" "$dist/$zip_root"
(cd "$dist" && zip -qr "$zip_root.zip" "$zip_root" && rm -rf "$zip_root")
ls -l "$dist"/*.exe "$dist"/*.zip | awk '{ print "   " $NF ": " $5 " bytes" }'
stage_done "installer"
