#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh DIR [SANITIZER]
# SANITIZER is empty, "address" (address + undefined behaviour) or "thread".
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
san=${2:-}
cmake -S "$here" -B "$here/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTARN_WERROR=ON -DTARN_SANITIZE="$san" >/dev/null
cmake --build "$here/$dir" -j"$(nproc)"
