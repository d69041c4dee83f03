#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the example host need.
set -euo pipefail
PACKAGES=(libboost-dev libxerces-c-dev libssl-dev libsqlite3-dev libisal-dev zlib1g-dev
          liblzma-dev libgtest-dev libgmock-dev libbenchmark-dev cmake ninja-build g++ lld)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "Installing: ${missing[*]}"
# A fresh machine often runs its own updates at boot, holding apt's locks for minutes: wait
# for them, up to 600 s, rather than fail at once. install waits on its own; update takes no
# such wait (apt 2.6), so it is tried again while another apt holds the lock.
LOCK_WAIT_SECONDS=600
deadline=$((SECONDS + LOCK_WAIT_SECONDS))
waited=""
until { err=$($SUDO apt-get update -qq 2>&1 1>&3); } 3>&1; do
  status=$?
  if ! grep -q "Could not get lock" <<<"$err" || [ "$SECONDS" -ge "$deadline" ]; then
    echo "$err" >&2
    exit "$status"
  fi
  [ -n "$waited" ] || echo "Waiting for another apt to let go of its lock (up to ${LOCK_WAIT_SECONDS} s)"
  waited=yes
  sleep 5
done
[ -z "$err" ] || echo "$err" >&2
DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=$LOCK_WAIT_SECONDS install -y -qq \
  --no-install-recommends "${missing[@]}"
