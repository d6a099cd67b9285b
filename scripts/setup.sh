#!/usr/bin/env bash
# Installs what building and testing tarn needs, when it is missing (Debian,
# as root through apt-get; otherwise through sudo when available). Writes
# only to standard error, so that the standard output of the scripts that
# call it (scripts/run.sh) holds only the tool's own output.
set -euo pipefail
packages=(cmake g++ make pkg-config libgcrypt20-dev liburing-dev libxxhash-dev xxhash python3 googletest libgtest-dev
          libfuse3-dev fuse3 coreutils util-linux e2fsprogs diffutils gzip strace groff-base man-db
          dpkg-dev file fdisk nlohmann-json3-dev gddrescue)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "setup: not root and no sudo: install them as root: apt-get install ${missing[*]}" >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  # Another apt or dpkg (an unattended upgrade, a second set-up) holds the
  # package lock: wait for it up to ten minutes instead of failing at once.
  lock=(-o DPkg::Lock::Timeout=600)
  $SUDO apt-get "${lock[@]}" update -qq >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock[@]}" install -y -qq "${missing[@]}" >&2
fi
