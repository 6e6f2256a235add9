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
source scripts/lib/apt.sh

mode=${1:-all}
case "$mode" in all | --test | --deps) ;; *) echo "usage: $0 [--test|--deps]" >&2; exit 2 ;; esac

cache=${CORVIMESH_WIN_CACHE:-/var/cache/corvimesh-windows}
prefix=$cache/prefix
# The toolchain file looks for libraries under this prefix, in the
# dependencies' builds (curl finding OpenSSL) as in ours.
export CORVIMESH_WIN_PREFIX=$prefix
host=x86_64-w64-mingw32
jobs=$(nproc)
build=$root/build-windows

stage_start=0
stage() { stage_start=$(date +%s); echo "== windows: $1"; }
stage_done() { echo "== windows: $1 took $(($(date +%s) - stage_start)) s"; }

# --- tools -------------------------------------------------------------------
stage "tools"
tools=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
       nsis zip dpkg-dev cmake ninja-build pkg-config make perl autoconf automake libtool)
if [[ "$mode" == --test ]]; then
  # wine64 alone has no `wine` command (that is package wine); the program
  # check runs it on a virtual display with the private sound card and asks
  # it over HTTP.
  tools+=(wine wine64 xvfb xauth pulseaudio pulseaudio-utils curl)
fi
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
apt_or_fail() {
  "$@" || { echo "windows: '$*' failed: the Debian mirror or its package lists cannot be reached" \
    "(see /etc/apt/sources.list.d; a network or mirror fault, not one of the build)" >&2; exit 1; }
}
if ((${#missing[@]})); then
  apt_or_fail apt_install "${missing[@]}"
fi

# Source packages need a deb-src entry for the mirror and suites already used.
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "   adding deb-src entries for Debian's mirror (the libraries are built from its source packages):"
  src_list=/etc/apt/sources.list.d/corvimesh-deb-src.sources
  : >"$src_list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ "$f" == "$src_list" ]] && continue
    # Each stanza with Types: deb becomes one with Types: deb-src (only Debian's own).
    awk 'BEGIN { RS=""; ORS="\n\n" }
         /Types:[ \t]*deb([ \t]|\n|$)/ && /deb\.debian\.org/ { sub(/Types:[ \t]*deb/, "Types: deb-src"); print }' "$f" >>"$src_list"
  done
  old_list=/etc/apt/sources.list.d/corvimesh-deb-src.list
  if [[ -f /etc/apt/sources.list ]]; then
    grep -E '^deb[[:space:]].*deb\.debian\.org' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$old_list" || :
  fi
  for f in "$src_list" "$old_list"; do
    if [[ -s "$f" ]]; then echo "   $f (delete it to undo)"; else rm -f "$f"; fi
  done
  apt_or_fail apt_update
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
    sed 's/^/     apt-get source: /' "$tmp.log" | tail -n 3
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
  DESTDIR=$dest cmake --install "$out" >/dev/null
}

build_openssl() {
  # Only the libraries, with what TLS 1.2/1.3, AES-GCM, SHA, HMAC, X.509 and
  # EC/RSA keys need; the ciphers, digests and protocols left out are used
  # neither by the program nor by curl.
  local src=$1 out=$2
  mkdir -p "$out"
  (cd "$out" && "$src/Configure" mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
     no-shared no-tests no-module no-engine no-dso no-ui-console no-legacy \
     no-aria no-bf no-blake2 no-camellia no-cast no-cmp no-cms no-comp no-ct no-des no-dtls no-ec2m \
     no-gost no-idea no-md4 no-mdc2 no-nextprotoneg no-ocb no-rc2 no-rc4 no-rmd160 no-scrypt no-seed \
     no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ssl-trace no-ts no-whirlpool)
  (cd "$out" && make -j"$jobs" build_libs && make install_dev DESTDIR="$dest")
}

build_opus() {
  # The CMake files of this release are incomplete; autotools it is. Its
  # _FORTIFY_SOURCE checks (which it adds unless already defined) would need
  # libssp.
  local src=$1 out=$2
  mkdir -p "$out"
  (cd "$out" && "$src/configure" --host=$host --prefix="$prefix" --disable-shared --enable-static \
     --disable-dependency-tracking --disable-doc --disable-extra-programs CFLAGS="-O2 -D_FORTIFY_SOURCE=0" &&
     make -j"$jobs" && make install DESTDIR="$dest")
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
     --disable-dependency-tracking --with-winapi=wmme,wasapi && make -j"$jobs" lib/libportaudio.la && make install DESTDIR="$dest")
}

build_fmtlib() { cross_cmake "$1" "$2" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON; }
build_googletest() { cross_cmake "$1" "$2" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF \
  -Dgtest_build_tests=OFF -Dgtest_build_samples=OFF -Dgmock_build_tests=OFF; }
build_nlohmann-json3() { cross_cmake "$1" "$2" -DJSON_BuildTests=OFF -DJSON_Install=ON; }

build_speexdsp() {
  local src=$1 out=$2
  [[ -x "$src/configure" ]] || (cd "$src" && autoreconf -fi >/dev/null 2>&1)
  mkdir -p "$out"
  (cd "$out" && "$src/configure" --host=$host --prefix="$prefix" --disable-shared --enable-static \
     --disable-dependency-tracking --disable-examples &&
     make -j"$jobs" -C libspeexdsp libspeexdsp.la && make -C libspeexdsp install-libLTLIBRARIES DESTDIR="$dest" &&
     make -C include install DESTDIR="$dest" && make install-pkgconfigDATA DESTDIR="$dest")
}

build_curl() {
  # The library only, HTTPS only, over the OpenSSL built above; Windows'
  # certificate store is reached through CURLSSLOPT_NATIVE_CA. One compiler
  # run per few dozen files (a unity build) takes a fifth of the time.
  cross_cmake "$1" "$2" -DCMAKE_UNITY_BUILD=ON -DPICKY_COMPILER=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_COOKIES=ON \
    -DCURL_DISABLE_CRYPTO_AUTH=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_GETOPTIONS=ON \
    -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_PROGRESS_METER=ON \
    -DCURL_DISABLE_SHUFFLE_DNS=ON -DCURL_DISABLE_LIBCURL_OPTION=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

build_cpp-httplib() {
  # Header only; the project finds it through pkg-config.
  local src=$1
  install -D -m 644 "$src/httplib.h" "$dest$prefix/include/httplib.h"
  local ver
  ver=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$src/httplib.h")
  mkdir -p "$dest$prefix/lib/pkgconfig"
  cat >"$dest$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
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

# Order matters: curl needs OpenSSL. Each package is installed into a folder
# of its own, named after its version and its recipe (the text of its build
# function, and of what it was built against), then copied into the prefix:
# a changed recipe builds afresh instead of reusing a folder made otherwise,
# and the prefix always holds what this script's recipes make.
deps=(openssl opus portaudio19 fmtlib googletest speexdsp curl nlohmann-json3 cpp-httplib)
declare -A built_against=([curl]=openssl [cpp-httplib]=openssl)
declare -A key_of=()
recipe_key() {
  local pkg=$1
  { declare -f "build_$pkg" cross_cmake; echo "$host ${key_of[${built_against[$pkg]:-none}]:-}"; } |
    sha256sum | cut -c1-10
}
stage "dependencies"
mkdir -p "$prefix/.installed"
for pkg in "${deps[@]}"; do
  done_pkg=
  for ver in $(src_versions "$pkg"); do
    key=$pkg-$ver+$(recipe_key "$pkg")
    dest=$cache/$key/root
    if [[ ! -f "$cache/$key/.built" ]]; then
      src=$cache/src/$pkg-$ver
      t0=$(date +%s)
      fetch_src "$pkg" "$ver" "$src" || { echo "   $pkg $ver: not on the mirror"; continue; }
      out=$cache/$key/build
      rm -rf "$out" "$dest"; mkdir -p "$out" "$dest"
      "build_$pkg" "$src" "$out" >"$cache/$key/build.log" 2>&1 ||
        { tail -n 15 "$cache/$key/build.log" | cut -c1-300; echo "windows: $pkg failed to build (log: $cache/$key/build.log)" >&2; exit 1; }
      rm -rf "$out"
      touch "$cache/$key/.built"
      echo "   $pkg $ver: built in $(($(date +%s) - t0)) s"
    else
      echo "   $pkg $ver: cached"
    fi
    if [[ "$(cat "$prefix/.installed/$pkg" 2>/dev/null)" != "$key" ]]; then
      cp -a "$dest$prefix/." "$prefix/"
      echo "$key" >"$prefix/.installed/$pkg"
    fi
    key_of[$pkg]=$key
    done_pkg=1; break
  done
  [[ -n "$done_pkg" ]] || { echo "windows: no source of $pkg could be fetched from the mirror (apt-get source $pkg; is there a deb-src entry?)" >&2; exit 1; }
done
stage_done "dependencies"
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
cmake --build "$build" -j"$jobs" --target "${programs[@]}"

# Nothing but Windows' own DLLs may be needed.
windows_dlls='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|crypt32|bcrypt|iphlpapi|winmm|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|comdlg32|shlwapi|secur32|dwmapi|avrt|rpcrt4|uuid|version|ntdll|psapi|userenv|hid|setupapi)\.dll$'
for p in "${programs[@]}"; do
  dlls=$($host-objdump -p "$build/bin/$p.exe" | awk '/DLL Name:/ { print tolower($3) }' | sort -u)
  echo "   $p.exe needs: $(echo $dlls)"
  if grep -vE "$windows_dlls" <<<"$dlls"; then
    echo "windows: $p.exe needs a DLL that is not part of Windows (above)" >&2; exit 1
  fi
done
stage_done "cross build"

# Only the test programs the Wine runner runs (no benchmarks, no tools).
wine_tests=ok
if [[ "$mode" == --test ]]; then
  stage "test programs"
  # A listed test this build does not define is left to the runner, which
  # reports it as missing.
  defined=$(ninja -C "$build" -t targets all | sed -n 's/^\([A-Za-z0-9_-]*\): phony$/\1/p')
  tests=()
  for t in $(bash tests/windows/run_wine_tests.sh --list); do
    if grep -qx "$t" <<<"$defined"; then tests+=("$t"); else echo "   $t: no such target"; fi
  done
  cmake --build "$build" -j"$jobs" --target "${tests[@]}"
  stage_done "test programs"

  stage "tests under Wine"
  # A failure fails the run, after the installer is made all the same. Most
  # tests take seconds; the store's, which protects every secret at every
  # save, took 115 s on a loaded machine. A hung one is cut off after four
  # minutes, not five.
  CORVIMESH_WINE_TEST_TIMEOUT=${CORVIMESH_WINE_TEST_TIMEOUT:-240} \
    bash tests/windows/run_wine_tests.sh "$build" || wine_tests=failed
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

[[ "$wine_tests" == ok ]] || { echo "windows: tests under Wine failed (above)" >&2; exit 1; }
