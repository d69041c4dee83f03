#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the example host need.
set -euo pipefail
PACKAGES=(libboost-dev libxerces-c-dev libssl-dev libsqlite3-dev libisal-dev zlib1g-dev
          liblzma-dev libgtest-dev libgmock-dev libbenchmark-dev cmake ninja-build g++)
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
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
