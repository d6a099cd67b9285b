#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite in three builds: a normal
# one, address + undefined-behaviour sanitizers, and the thread sanitizer.
# scripts/test.sh [normal|address|thread ...]   (default: all three)
# Ends with a short summary per build: passed, failed (by name), skipped and
# why. Exits 0 when every test of every build passed or skipped; a build
# whose tests failed does not stop the builds after it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(normal address thread)
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
for b in "${builds[@]}"; do
  case "$b" in
    normal|address|thread) ;;
    *) echo "unknown build $b (normal, address or thread)" >&2; exit 2 ;;
  esac
done
summary=""
status=0
for b in "${builds[@]}"; do
  case "$b" in
    normal)  dir=build;      san="" ;;
    address) dir=build-asan; san=address ;;
    thread)  dir=build-tsan; san=thread ;;
  esac
  echo "== $b build ($dir)"
  "$here/scripts/build.sh" "$dir" "$san"
  report="$here/$dir/Testing/junit.xml"
  rm -f "$report"
  start=$(date +%s)
  (cd "$here/$dir" && ctest --output-on-failure -j"$jobs" --output-junit "$report") || status=1
  seconds=$(( $(date +%s) - start ))
  summary+="$("$here/scripts/test-summary.sh" "$b build ($dir, ${seconds} s)" "$report")"$'\n'
done
echo
echo "== summary"
printf '%s' "$summary"
exit "$status"
