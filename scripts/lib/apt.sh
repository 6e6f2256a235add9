# Sourced by the scripts that install Debian packages. apt-get waits (five
# minutes at most) for another apt-get or dpkg that holds the lock, and its
# hundreds of lines go to a log that is shown only when it fails.
#
#   apt_install PKG...   apt-get update, then install without recommends
#   apt_update           apt-get update alone
#
# Both fail (status 1) with the tail of apt-get's output on standard error.

apt_lock_wait=300

# apt_quiet ARGS...: one apt-get run, quiet unless it fails.
apt_quiet() {
  local log rc=0 waited=0
  log=$(mktemp)
  while :; do
    rc=0
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$apt_lock_wait -q -y "$@" >"$log" 2>&1 || rc=$?
    # The package lists' lock is not covered by DPkg::Lock::Timeout: its
    # holder is waited for here.
    if ((rc != 0)) && grep -q 'Could not get lock /var/lib/apt/lists/lock' "$log" && ((waited < apt_lock_wait)); then
      ((waited == 0)) && echo "   apt-get: waiting for another apt-get to finish" >&2
      sleep 5
      waited=$((waited + 5))
      continue
    fi
    break
  done
  if ((rc != 0)); then
    echo "apt-get $* failed (exit $rc); its last lines:" >&2
    tail -n 25 "$log" | sed 's/^/   /' >&2
  fi
  rm -f "$log"
  return $rc
}

apt_update() { apt_quiet update; }

apt_install() {
  echo "   installing from Debian: $*"
  apt_quiet update && apt_quiet install --no-install-recommends "$@"
}
