#!/usr/bin/env bash
# Stress loop: repeats hashes, compares and copies of random sizes with rings
# of one buffer (-0), 512-byte buffers (-P0) and other small plans, so that
# the pipeline's stages meet in every order, and checks every result against
# sha1sum and cmp. Run it on a thread-sanitizer build to look for races:
#
#   scripts/build.sh build-tsan thread
#   scripts/stress.sh build-tsan            # 200 iterations
#   scripts/stress.sh build-tsan 1000 42    # 1000 iterations, seed 42
#
# Usage: scripts/stress.sh BUILD_DIR [ITERATIONS] [SEED]
# Exits 0 when every run was exact and clean; otherwise prints the failing
# command with its output and exits 1. The seed is printed, so a failure can
# be repeated.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [ITERATIONS] [SEED]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1
case "$build" in /*) ;; *) build="$here/$build" ;; esac
bin="$build/tarn"
iterations=${2:-200}
seed=${3:-$RANDOM}
[ -x "$bin" ] || { echo "stress: no tarn binary at $bin" >&2; exit 2; }

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

work=$(mktemp -d /tmp/tarn-stress-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "stress: $iterations iterations, seed $seed, binary $bin"
RANDOM=$seed

plans=("-0" "-P0" "-0 -P0" "-1 -P3" "-P9" "-2 -P5" "")
sizes=(0 1 7 511 512 4095 4096 4097 10000 65536 1048575 2097152 2097153)

fail() {
  echo "stress: FAILED at iteration $i (seed $seed): $1" >&2
  [ -f out ] && { echo "--- stdout" >&2; head -c 4000 out >&2; }
  [ -f err ] && { echo "--- stderr" >&2; head -c 4000 err >&2; }
  exit 1
}

# run_tarn STATUS STDIN ARGS...: runs the tool with STDIN as standard input;
# its exit status must be STATUS and its output free of sanitizer reports.
run_tarn() {
  local want=$1 input=$2
  shift 2
  local status=0
  "$bin" "$@" <"$input" >out 2>err || status=$?
  [ "$status" -eq "$want" ] || fail "exit status $status (not $want): tarn $*"
  if grep -qE "ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error" err out; then
    fail "sanitizer report: tarn $*"
  fi
}

for ((i = 1; i <= iterations; i++)); do
  if ((RANDOM % 3 == 0)); then
    size=${sizes[RANDOM % ${#sizes[@]}]}
  else
    size=$(((RANDOM * 32768 + RANDOM) % (3 * 1048576)))
  fi
  # shellcheck disable=SC2206
  plan=(${plans[RANDOM % ${#plans[@]}]})
  head -c "$size" /dev/urandom >a

  # The second source: equal, one byte changed, or a prefix.
  kind=$((RANDOM % 3))
  cp a b
  if [ "$kind" -eq 1 ] && [ "$size" -gt 0 ]; then
    at=$(((RANDOM * 32768 + RANDOM) % size))
    old=$(od -An -tu1 -j "$at" -N1 a | tr -d ' ')
    printf "\\x$(printf %02x $(((old + 1) % 256)))" >byte
    dd if=byte of=b bs=1 seek="$at" conv=notrunc status=none
  elif [ "$kind" -eq 2 ]; then
    head -c $((size / 2)) a >b
  fi

  run_tarn 0 /dev/null a "${plan[@]}"
  [ "$(cut -d' ' -f1 out)" = "$(sha1sum a | cut -d' ' -f1)" ] || fail "digest of a: tarn a ${plan[*]}"

  # A comparison exits 0 only for equal files, 1 for a difference or a prefix.
  same=1
  cmp -s a b || same=0
  run_tarn $((1 - same)) /dev/null a b "${plan[@]}"
  if [ "$same" -eq 1 ]; then
    grep -q "++ no differences encountered. " err || fail "equal files reported different"
  elif [ "$kind" -eq 2 ]; then
    grep -q "!! file is smaller \[b\]" err || fail "prefix not reported as smaller"
    grep -q "++ no differences encountered. " err || fail "prefix reported different"
  else
    grep -q "!! files are different. " err || fail "one changed byte not reported"
  fi

  rm -f c
  run_tarn 0 /dev/null a c -Write "${plan[@]}"
  cmp -s a c || fail "copy differs: tarn a c -Write ${plan[*]}"

  rm -f c
  run_tarn 0 a - c -Write "${plan[@]}"
  cmp -s a c || fail "copy from standard input differs: tarn - c -Write ${plan[*]}"

  if ((i % 50 == 0)); then echo "stress: $i of $iterations"; fi
done
echo "stress: $iterations iterations clean"
