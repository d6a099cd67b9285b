#!/usr/bin/env bash
# Installs what building and testing tarn needs, when it is missing (Debian,
# as root through apt-get; otherwise through sudo when available).
set -euo pipefail
packages=(cmake g++ make pkg-config libgcrypt20-dev liburing-dev googletest libgtest-dev
          libfuse3-dev fuse3 coreutils util-linux e2fsprogs diffutils gzip strace groff-base man-db
          dpkg-dev file)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
