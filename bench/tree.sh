#!/usr/bin/env bash
# Manifests of a tree, side by side: making one (tarn -tree next to
# find | xargs sha256sum, hashdeep -r and rhash -r) and checking it (tarn
# -check next to sha256sum -c and rhash -c), on a generated tree of many
# small files and some large ones, cold (page cache dropped before every
# run) and warm. SHA-256 throughout. Prints the median seconds of each
# command and the ratios that the targets are about.
#
#   bench/tree.sh [--small N] [--large N] [--large-size SIZE] [--runs N] [--dir DIR] [--keep]
#
#   --small N        files of 1 to 64 KiB (default 2000)
#   --large N        large files (default 20)
#   --large-size S   bytes of each large file, with K, M or G (default 50M)
#   --runs N         timed runs of every command in every state (default 3)
#   --dir DIR        where the tree goes, on the real disk (default build-bench/tree-data)
#   --keep           keep the tree afterwards
#
# TARN_BENCH_BINARY=PATH times that binary instead of a Release build in
# build-bench. Needs root to drop the page cache (otherwise the cold table
# is marked as not cold). Installs rhash and hashdeep with apt-get when
# they are missing.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${TARN_BENCH_BUILD:-$repo/build-bench}
small=2000
large=20
large_size=50M
runs=3
dir=""
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --small) small=$2; shift ;;
        --large) large=$2; shift ;;
        --large-size) large_size=$2; shift ;;
        --runs) runs=$2; shift ;;
        --dir) dir=$2; shift ;;
        --keep) keep=1 ;;
        *) echo "bench/tree.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
dir=${dir:-$build/tree-data}

need=()
command -v rhash >/dev/null || need+=(rhash)
command -v hashdeep >/dev/null || need+=(hashdeep)
if [ ${#need[@]} -gt 0 ]; then
    sudo_=""; [ "$(id -u)" = 0 ] || sudo_=sudo
    $sudo_ apt-get update -qq && $sudo_ apt-get install -y -qq "${need[@]}" >/dev/null
fi

if [ -n "${TARN_BENCH_BINARY:-}" ]; then
    tarn=$TARN_BENCH_BINARY
else
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target tarn -j"$(nproc)" >/dev/null
    tarn=$build/tarn
fi

# The tree: small files of 1..64 KiB in 20 directories, large files apart.
tree=$dir/tree
if [ ! -f "$dir/.made-$small-$large-$large_size" ]; then
    rm -rf "$dir"
    mkdir -p "$tree"
    python3 - "$tree" "$small" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
r = random.Random(25)
for i in range(n):
    d = os.path.join(root, "d%02d" % (i % 20))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(r.randbytes(r.randint(1024, 65536)))
PY
    mkdir -p "$tree/large"
    for i in $(seq 1 "$large"); do
        head -c "$large_size" /dev/urandom > "$tree/large/big$i.bin"
    done
    sync
    touch "$dir/.made-$small-$large-$large_size"
fi
bytes=$(du -sb "$tree" | cut -f1)

cold_ok=1
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
(drop) 2>/dev/null || cold_ok=0

# Median seconds of a command line run in the tree, in a state.
time_of() {
    local state=$1 cmd=$2 t list=()
    for _ in $(seq 1 "$runs"); do
        if [ "$state" = cold ] && [ $cold_ok = 1 ]; then drop; fi
        if [ "$state" = warm ]; then (cd "$tree" && eval "$cmd") >/dev/null 2>&1 || true; fi
        local start end
        start=$(date +%s.%N)
        (cd "$tree" && eval "$cmd") >/dev/null 2>&1 || true
        end=$(date +%s.%N)
        list+=("$(echo "$end - $start" | bc)")
    done
    printf '%.3f\n' "$(printf '%s\n' "${list[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")"
}

man=$dir/MANIFEST
(cd "$tree" && "$tarn" . -tree -sha256 > "$man")
(cd "$tree" && find . -type f -print0 | xargs -0 sha256sum > "$dir/SHA256SUMS")
(cd "$tree" && rhash -r --sha256 . > "$dir/RHASH")

declare -A make_cmd=(
    [tarn]="'$tarn' . -tree -sha256"
    [sha256sum]="find . -type f -print0 | xargs -0 sha256sum"
    [hashdeep]="hashdeep -c sha256 -r ."
    [rhash]="rhash -r --sha256 ."
)
declare -A check_cmd=(
    [tarn]="'$tarn' '$man' -check"
    [sha256sum]="sha256sum -c '$dir/SHA256SUMS'"
    [rhash]="rhash --sha256 -c '$dir/RHASH'"
)

echo "# Manifests of a tree: $small small files (1-64 KiB), $large of $large_size; $((bytes / 1048576)) MiB; SHA-256; median of $runs"
[ $cold_ok = 1 ] || echo "(not root: the cold table is not cold)"
echo "tarn: $tarn, $("$tarn" --version | head -1)"
echo
printf '| %-5s | %-6s | %-10s | %-10s | %-10s | %-10s | %-16s |\n' state job tarn sha256sum hashdeep rhash "tarn / rhash"
printf '|%s|\n' "-------|--------|------------|------------|------------|------------|------------------"
for state in cold warm; do
    declare -A t=()
    for tool in tarn sha256sum hashdeep rhash; do t[$tool]=$(time_of "$state" "${make_cmd[$tool]}"); done
    printf '| %-5s | %-6s | %-10s | %-10s | %-10s | %-10s | %-16s |\n' "$state" make "${t[tarn]}" "${t[sha256sum]}" \
        "${t[hashdeep]}" "${t[rhash]}" "$(echo "scale=2; ${t[tarn]} / ${t[rhash]}" | bc) (target 0.5)"
    for tool in tarn sha256sum rhash; do t[$tool]=$(time_of "$state" "${check_cmd[$tool]}"); done
    printf '| %-5s | %-6s | %-10s | %-10s | %-10s | %-10s | %-16s |\n' "$state" check "${t[tarn]}" "${t[sha256sum]}" \
        "-" "${t[rhash]}" "$(echo "scale=2; ${t[tarn]} / ${t[rhash]}" | bc) (target 1.0)"
done
[ $keep = 1 ] || rm -rf "$dir"
