#!/usr/bin/env bash
# Checks that the test suite catches deliberate faults: for each fault of a
# list (scripts/mutants.txt by default), applies it to the sources of this
# tree, builds, runs the tests that should catch it, restores the file, and
# reports it as caught or surviving. A fault that its own tests miss is run
# against the whole suite before it is called a survivor.
#
#   scripts/mutate.sh [-j JOBS] [-t SECONDS] [-l LIST] [-b BUILD_DIR] [-o NAME]... [-n] [-c]
#
#   -j  parallel build and test jobs (default 4)
#   -t  time limit of one test (default 120); a run of one fault's tests is
#       limited to ten times that
#   -l  the list of faults (default scripts/mutants.txt)
#   -b  the build directory (default build-mutants, made when missing)
#   -o  only the fault with this name (may be repeated)
#   -n  no run of the whole suite on the unchanged tree first
#   -c  only check that every fault applies to the sources (no build)
#
# The faults change the working tree's files one at a time and put them back
# after each build, also when the script is interrupted; run it in a tree of
# its own (a clean copy of the project), not in one where others edit files.
# Exit status: 0 when every fault was caught, 1 when some survived or could
# not be applied, 2 on a usage error or when the unchanged tree fails.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=4
test_limit=120
list="$here/scripts/mutants.txt"
build="$here/build-mutants"
only=()
baseline=1
check_only=0
while getopts "j:t:l:b:o:nc" opt; do
  case "$opt" in
    j) jobs=$OPTARG ;;
    t) test_limit=$OPTARG ;;
    l) list=$OPTARG ;;
    b) build=$OPTARG ;;
    o) only+=("$OPTARG") ;;
    n) baseline=0 ;;
    c) check_only=1 ;;
    *) sed -n '2,22p' "$0" >&2; exit 2 ;;
  esac
done
[ -r "$list" ] || { echo "mutate: cannot read $list" >&2; exit 2; }
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac

log_dir="$build/mutants-logs"
mkdir -p "$log_dir"

# The file being changed and its original bytes, put back on every exit.
changed=""
backup="$log_dir/original.bak"
restore() {
  if [ -n "$changed" ]; then
    # A fresh modification time, so that the next build compiles the
    # restored file again instead of keeping the faulty object.
    cp "$backup" "$here/$changed"
    touch "$here/$changed"
    changed=""
  fi
}
trap 'restore; exit 2' INT TERM
trap restore EXIT

build_tree() {
  cmake --build "$build" -j"$jobs" >"$1" 2>&1
}

# Runs the tests whose names match $1 (empty: all); 0 when all passed.
run_tests() {
  local filter=$1 out=$2
  local args=(--test-dir "$build" -j"$jobs" --timeout "$test_limit" --output-on-failure)
  [ -n "$filter" ] && args+=(-R "$filter")
  timeout $((test_limit * 10)) ctest "${args[@]}" >"$out" 2>&1
}

# The list: blocks of "key: value" lines separated by blank lines; keys name,
# file, find, replace, tests, why. Lines starting with '#' are comments. In
# find and replace, \n stands for a line break and \\ for a backslash.
parse_list() {
  python3 - "$list" <<'EOF'
import sys
blocks, cur = [], {}
for raw in open(sys.argv[1], encoding="utf-8"):
    line = raw.rstrip("\n")
    if line.startswith("#"):
        continue
    if not line.strip():
        if cur:
            blocks.append(cur)
            cur = {}
        continue
    key, sep, value = line.partition(": ")
    if not sep:
        key, value = line.rstrip(":"), ""
    cur[key.strip()] = value
if cur:
    blocks.append(cur)
for b in blocks:
    missing = [k for k in ("name", "file", "find", "replace", "why") if k not in b]
    if missing:
        sys.exit("mutate: a fault lacks " + ", ".join(missing) + ": " + repr(b))
    print("\t".join(b.get(k, "") for k in ("name", "file", "find", "replace", "tests", "why")))
EOF
}

# Replaces the one occurrence of find by replace in file; 1 when find does
# not occur exactly once (the list no longer fits the sources).
apply_fault() {
  python3 - "$here/$1" "$2" "$3" <<'EOF'
import sys
path, find, repl = sys.argv[1:4]
unescape = lambda s: s.replace("\\\\", "\0").replace("\\n", "\n").replace("\0", "\\")
find, repl = unescape(find), unescape(repl)
text = open(path, encoding="utf-8").read()
if text.count(find) != 1:
    sys.exit(1)
open(path, "w", encoding="utf-8").write(text.replace(find, repl))
EOF
}

faults=$(parse_list) || exit 2

if [ "$check_only" -eq 1 ]; then
  bad=0
  while IFS=$'\t' read -r name file find replace tests why; do
    if [ ! -f "$here/$file" ]; then echo "STALE     $name"; bad=1; continue; fi
    cp -p "$here/$file" "$backup"
    changed=$file
    if apply_fault "$file" "$find" "$replace"; then echo "applies   $name"; else echo "STALE     $name"; bad=1; fi
    restore
  done <<<"$faults"
  exit "$bad"
fi

echo "mutate: building the unchanged tree in $build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_WERROR=ON \
        -DTARN_SANITIZE= >"$log_dir/configure.log" 2>&1 ||
    { echo "mutate: configure failed, see $log_dir/configure.log" >&2; exit 2; }
fi
build_tree "$log_dir/build-unchanged.log" ||
  { echo "mutate: the unchanged tree does not build, see $log_dir/build-unchanged.log" >&2; exit 2; }

if [ "$baseline" -eq 1 ]; then
  echo "mutate: running the whole suite on the unchanged tree"
  run_tests "" "$log_dir/suite-unchanged.log" ||
    { echo "mutate: the unchanged tree fails its tests, see $log_dir/suite-unchanged.log" >&2; exit 2; }
fi

total=0 caught=0 survived=0 stale=0
survivors=()
started=$(date +%s)
while IFS=$'\t' read -r name file find replace tests why; do
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
  total=$((total + 1))
  log="$log_dir/$name"
  # A file that is gone: nothing to change (and nothing to put back, which
  # would otherwise create it from the previous fault's file).
  if [ ! -f "$here/$file" ]; then
    stale=$((stale + 1))
    printf 'STALE     %-34s there is no file %s\n' "$name" "$file"
    continue
  fi
  cp -p "$here/$file" "$backup"
  changed=$file
  if ! apply_fault "$file" "$find" "$replace"; then
    restore
    stale=$((stale + 1))
    printf 'STALE     %-34s the text to change does not occur once in %s\n' "$name" "$file"
    continue
  fi
  t0=$(date +%s)
  if ! build_tree "$log.build.log"; then
    verdict="CAUGHT" detail="by the build"
  elif ! run_tests "$tests" "$log.tests.log"; then
    verdict="CAUGHT" detail="by ${tests:-the suite}"
  elif [ -n "$tests" ] && ! run_tests "" "$log.suite.log"; then
    verdict="CAUGHT" detail="by the suite (not by ${tests})"
  else
    verdict="SURVIVED" detail=$why
  fi
  restore
  if [ "$verdict" = CAUGHT ]; then
    caught=$((caught + 1))
    grep -h '^ *[0-9]*/[0-9]* Test *#.*\*\*\*\|The following tests FAILED' -A0 \
      "$log".tests.log "$log".suite.log 2>/dev/null | head -3 >"$log.failed" || true
  else
    survived=$((survived + 1))
    survivors+=("$name")
  fi
  printf '%-9s %-34s %4ss  %s\n' "$verdict" "$name" "$(($(date +%s) - t0))" "$detail"
done <<<"$faults"

# Leave the build matching the unchanged sources.
build_tree "$log_dir/build-restored.log" || echo "mutate: the restored tree does not build" >&2
applied=$((total - stale))
echo "mutate: $caught of $applied faults caught, $survived survived, $stale stale;" \
     "$(($(date +%s) - started)) s; logs in $log_dir"
[ ${#survivors[@]} -gt 0 ] && echo "mutate: survivors: ${survivors[*]}"
[ "$survived" -eq 0 ] && [ "$stale" -eq 0 ]
