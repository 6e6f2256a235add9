#!/usr/bin/env bash
# Installs the Debian package the way a user would and takes it out again, in
# a clean Debian 12 root (as root):
#   - apt-get install ./corvimesh_*.deb resolves every dependency from the
#     mirror this machine uses, and every library the programs link is there;
#   - corvimesh-desktop starts in browser mode for a user, with a private
#     sound server, and answers /api/state;
#   - apt-get purge leaves nothing of the package, only the user's
#     configuration.
#
#   scripts/test-deb-install.sh build-deb/corvimesh_<version>_<arch>.deb
#
# The clean root (debootstrap's minbase) is made once and kept, with the
# packages apt downloads, in CORVIMESH_DEBOOTSTRAP_CACHE (default
# /var/cache/corvimesh-debootstrap); each run works on a copy of it.
# Packages: debootstrap.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -eq 1 && -f "$1" ]] || { echo "usage: $0 corvimesh_<version>_<arch>.deb" >&2; exit 2; }
deb=$(realpath "$1")
start=$SECONDS
cache=${CORVIMESH_DEBOOTSTRAP_CACHE:-/var/cache/corvimesh-debootstrap}
suite=bookworm
arch=$(dpkg --print-architecture)

fail() { echo "deb install: $*" >&2; exit 1; }

# The suites of Debian 12 this machine's apt reads, as one-line sources.
sources=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
          awk -v s="$suite" '$2 == s || index($2, s "-") == 1 { print "deb " $1 " " $2 " " $3 }' | sort -u)
mirror=$(awk -v s="$suite" '$3 == s { print $2; exit }' <<<"$sources")
[[ -n "$mirror" ]] || fail "this machine's apt has no source for Debian $suite"

# --- the clean root, made once per mirror -------------------------------------
base=$cache/$suite-$arch-$(sha256sum <<<"$mirror" | cut -c1-10)
mkdir -p "$cache/debootstrap-debs" "$cache/archives/partial"
if [[ ! -f "$base/.complete" ]]; then
  t0=$SECONDS
  echo "   making a clean Debian $suite root from $mirror"
  rm -rf "$base.new"
  mkdir -p "$base.new"
  if ! debootstrap --variant=minbase --cache-dir="$cache/debootstrap-debs" "$suite" "$base.new/root" "$mirror" \
      >"$base.new/debootstrap.log" 2>&1; then
    tail -n 20 "$base.new/debootstrap.log" >&2
    fail "debootstrap failed (the mirror $mirror cannot be reached?)"
  fi
  touch "$base.new/.complete"
  rm -rf "$base"
  mv "$base.new" "$base"
  echo "   clean root made in $((SECONDS - t0)) s"
else
  echo "   clean root: cached ($base)"
fi

# --- a copy to work in -------------------------------------------------------------
work=$(mktemp -d /var/tmp/corvimesh-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
cp -a "$base/root" "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
printf '%s\n' "$sources" >"$root/etc/apt/sources.list"
# The settings this machine's apt needs to use its mirror (a proxy, an old
# snapshot's Release dates).
apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy) ' >"$root/etc/apt/apt.conf.d/50host" || :
cp "$deb" "$root/tmp/"
install -m 755 scripts/virtual_sound.sh "$root/usr/local/bin/virtual_sound.sh"

cat >"$root/tmp/inside.sh" <<'INSIDE'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
fail() { echo "deb install: $*" >&2; exit 1; }
quiet() {  # the command's output only when it fails
  "$@" >/tmp/step.log 2>&1 || { tail -n 30 /tmp/step.log >&2; fail "'$*' failed"; }
}
deb=$(ls /tmp/corvimesh_*.deb)

quiet apt-get -q update
quiet apt-get -q -y install "$deb"
echo "   installed: $(dpkg-query -W -f='${Package} ${Version}' corvimesh), $(dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii') packages in the root"
if ldd /usr/bin/corvimesh-desktop /usr/bin/corvimesh-ambe | grep 'not found'; then
  fail "a library the programs link is missing"
fi
corvimesh-desktop -version
dpkg-query -L corvimesh | sort >/tmp/files.txt

# Only for the check, after the package's own dependencies were resolved.
quiet apt-get -q -y install --no-install-recommends pulseaudio pulseaudio-utils curl
useradd -m ham

cat >/tmp/as_user.sh <<'USER'
set -euo pipefail
export $(virtual_sound.sh start /tmp/vsound)
corvimesh-desktop -browser </dev/null >/tmp/out.txt 2>/tmp/err.txt &
pid=$!
url=
for _ in $(seq 1 150); do
  url=$(head -n 1 /tmp/out.txt)
  [[ -n "$url" ]] && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.2
done
[[ -n "$url" ]] || { cat /tmp/err.txt >&2; echo "deb install: the program did not start" >&2; exit 1; }
state=$(curl -fsS --max-time 10 "${url}api/state")
grep -q '"status"' <<<"$state" || { echo "deb install: /api/state answered: $state" >&2; exit 1; }
echo "   $url answers /api/state: $state"
kill -TERM $pid
rc=0; wait $pid || rc=$?
virtual_sound.sh stop /tmp/vsound
[[ $rc -eq 0 ]] || { cat /tmp/err.txt >&2; echo "deb install: the program ended with status $rc" >&2; exit 1; }
USER
chown ham: /tmp/as_user.sh
runuser -u ham -- bash /tmp/as_user.sh
[[ -f /home/ham/.config/corvimesh/corvimesh.json ]] || fail "no configuration was written"

quiet apt-get -q -y purge corvimesh
dpkg-query -W corvimesh >/dev/null 2>&1 && fail "corvimesh is still known to dpkg after the purge"
left=()
while read -r f; do
  [[ -d "$f" ]] && continue  # folders shared with other packages
  [[ -e "$f" || -L "$f" ]] && left+=("$f")
done </tmp/files.txt
((${#left[@]} == 0)) || fail "left after the purge: ${left[*]}"
[[ -f /home/ham/.config/corvimesh/corvimesh.json ]] || fail "the purge took the user's configuration"
echo "   purged: nothing of the package is left; the user's configuration stays"
INSIDE

# A mount and process namespace of its own: the mounts, the sound server and
# the program go when it ends, however it ends.
unshare --mount --propagation private --pid --fork --kill-child bash -c '
  set -e
  root=$1 archives=$2
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --bind "$archives" "$root/var/cache/apt/archives"
  chroot "$root" /bin/bash /tmp/inside.sh' _ "$root" "$cache/archives" ||
  fail "the check failed (above)"
echo "== deb install leg passed in $((SECONDS - start)) s"
