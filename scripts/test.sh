#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite in three builds: a normal
# one, address + undefined-behaviour sanitizers, and the thread sanitizer.
# scripts/test.sh [normal|address|thread ...]   (default: all three)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(normal address thread)
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
for b in "${builds[@]}"; do
  case "$b" in
    normal)  dir=build;      san="" ;;
    address) dir=build-asan; san=address ;;
    thread)  dir=build-tsan; san=thread ;;
    *) echo "unknown build $b" >&2; exit 2 ;;
  esac
  echo "== $b build ($dir)"
  "$here/scripts/build.sh" "$dir" "$san"
  (cd "$here/$dir" && ctest --output-on-failure -j"$jobs")
done
