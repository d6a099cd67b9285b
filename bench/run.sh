#!/usr/bin/env bash
# Side-by-side performance harness: every job of tarn next to its best peers
# (coreutils, openssl, cmp, dd, cp) in one run, alternating, plus the bounds
# of the machine measured in the same run and the micro-benchmarks.
#
#   bench/run.sh [--size SIZE] [--quick] [--runs N] [--dir DIR] [--jobs LIST]
#                [--linear] [--explore] [--no-warm] [--no-micro] [--keep]
#
#   --size SIZE  bytes of each test file, with K, M or G (binary units); default 2G
#   --quick      256M, 3 runs, no warm table, no MD5 and SHA-512 jobs, bounds
#                measured once, short micro-benchmarks: under a minute
#   --runs N     timed runs of every command, cold and warm each (default 5)
#   --dir DIR    where the test files go, on the real disk (default build-bench/data)
#   --jobs LIST  comma-separated job names (default: all): sha1 sha256 md5 sha512
#                sha1x2 cmp cmpsha1 copy copysha1
#   --linear     also time the SHA-1 digest and the compare at 256M, 1G and 4G
#   --explore    also time tarn with other ring sizes next to its defaults (jobs
#                sha1ring8 sha1ring16 sha1x2ring16 cmpring4 copyring8; the peer is
#                tarn itself)
#   --no-warm    skip the warm-cache table
#   --no-micro   skip the micro-benchmarks
#   --keep       keep the test files afterwards (they are removed by default)
#
# TARN_BENCH_BINARY=PATH times that binary instead of the one built here.
# Needs root for dropping the page cache before each cold run (otherwise the
# cold table is marked as not cold). Installs hyperfine and GNU time with
# apt-get when they are missing. The report is printed and also written to
# build-bench/bench-results/<time>/report.md with the raw figures beside it.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${TARN_BENCH_BUILD:-$repo/build-bench}

size=2G
runs=5
quick=0
dir=""
jobs_wanted=all
linear=0
explore=0
warm=1
micro=1
keep=0

usage() { sed -n '2,/^[^#]/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit "${1:-0}"; }

while [ $# -gt 0 ]; do
    case $1 in
        --size) size=$2; shift 2 ;;
        --quick) quick=1; shift ;;
        --runs) runs=$2; shift 2 ;;
        --dir) dir=$2; shift 2 ;;
        --jobs) jobs_wanted=$2; shift 2 ;;
        --linear) linear=1; shift ;;
        --explore) explore=1; shift ;;
        --no-warm) warm=0; shift ;;
        --no-micro) micro=0; shift ;;
        --keep) keep=1; shift ;;
        -h|--help) usage 0 ;;
        *) echo "run.sh: unknown argument $1" >&2; usage 1 ;;
    esac
done
if [ "$quick" = 1 ]; then
    size=256M
    runs=3
    warm=0
    [ "$jobs_wanted" != all ] || jobs_wanted=sha1,sha256,sha1x2,cmp,cmpsha1,copy,copysha1
fi

# Bytes of a size written with a binary suffix.
to_bytes() {
    local v=$1 n unit
    n=${v%[KkMmGg]}
    unit=${v#"$n"}
    case $unit in
        K|k) echo $((n << 10)) ;;
        M|m) echo $((n << 20)) ;;
        G|g) echo $((n << 30)) ;;
        '') echo "$n" ;;
        *) echo 0 ;;
    esac
}
bytes=$(to_bytes "$size")
if ! [[ $bytes =~ ^[0-9]+$ ]] || [ "$bytes" -lt 8 ] || [ $((bytes % 4096)) -ne 0 ]; then
    echo "run.sh: the size must be a multiple of 4 KiB" >&2
    exit 1
fi

say() { printf '\n== [%4ss] %s\n' "$SECONDS" "$*" >&2; }

# --- tools -------------------------------------------------------------------
need_apt=()
command -v hyperfine >/dev/null || need_apt+=(hyperfine)
[ -x /usr/bin/time ] || need_apt+=(time)
command -v python3 >/dev/null || need_apt+=(python3)
command -v openssl >/dev/null || need_apt+=(openssl)
command -v cmake >/dev/null || need_apt+=(cmake)
[ -e /usr/include/benchmark/benchmark.h ] || need_apt+=(libbenchmark-dev)
if [ ${#need_apt[@]} -gt 0 ]; then
    say "installing ${need_apt[*]}"
    sudo_cmd=""
    [ "$(id -u)" = 0 ] || sudo_cmd=sudo
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

# --- build -------------------------------------------------------------------
say "building in $build (Release)"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_BENCH=ON \
      -DTARN_BUILD_TESTS=OFF -DTARN_WERROR=ON >/dev/null
if [ -n "${TARN_BENCH_BINARY:-}" ]; then
    cmake --build "$build" --target gcrypt_rate disk_rate -j"$(nproc)" >/dev/null
    tarn=$(realpath "$TARN_BENCH_BINARY")
else
    cmake --build "$build" --target tarn gcrypt_rate disk_rate -j"$(nproc)" >/dev/null
    tarn=$build/tarn
fi
if [ "$micro" = 1 ] && ! cmake --build "$build" --target micro_bench -j"$(nproc)" >"$build/micro_build.log" 2>&1; then
    echo "run.sh: micro_bench did not build (see $build/micro_build.log); skipping it" >&2
    micro=0
fi
gcrypt_rate=$build/bench/gcrypt_rate
disk_rate=$build/bench/disk_rate

# --- test files --------------------------------------------------------------
dir=${dir:-$build/data}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
fstype=$(stat -f -c %T "$dir")
if [ "$fstype" = tmpfs ] || [ "$fstype" = ramfs ]; then
    echo "run.sh: $dir is on $fstype; the files must be on a real disk (use --dir)" >&2
    exit 1
fi
out=$build/bench-results/$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"

# Random bytes that no layer can compress: AES-CTR of zeros, exactly $2 bytes.
make_random() {
    head -c "$2" /dev/zero | openssl enc -aes-128-ctr -nosalt -pass pass:tarn-bench -pbkdf2 >"$1"
}
# A copy of $1 in $2 whose last byte differs.
make_differing() {
    local n last
    n=$(stat -c %s "$1")
    cp --reflink=never "$1" "$2"
    last=$(tail -c 1 "$1" | od -An -tu1 | tr -d ' ')
    printf "\\$(printf %03o $(((last + 1) % 256)))" | dd of="$2" bs=1 seek=$((n - 1)) conv=notrunc status=none
}
cleanup_files() {
    [ "$keep" = 1 ] || rm -f "$dir"/bench-A "$dir"/bench-B "$dir"/bench-C "$dir"/bench-lin-*
}
trap cleanup_files EXIT

A=$dir/bench-A
B=$dir/bench-B
C=$dir/bench-C
if [ "$(stat -c %s "$A" 2>/dev/null || echo 0)" != "$bytes" ] || [ "$(stat -c %s "$B" 2>/dev/null || echo 0)" != "$bytes" ]; then
    say "making two files of $size in $dir"
    make_random "$A" "$bytes"
    make_differing "$A" "$B"
fi
rm -f "$C"
sync

# --- cold cache --------------------------------------------------------------
cold_ok=0
if (sync && echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
    cold_ok=1
    drop="sync; echo 3 > /proc/sys/vm/drop_caches"
else
    echo "run.sh: cannot drop the page cache (not root?): the cold table is not cold" >&2
    drop="sync"
fi

# --- jobs --------------------------------------------------------------------
# job NAME LABEL READ PLAN DIGEST TARN_COMMAND [PEER_NAME PEER_COMMAND]...
#   READ    bytes the job reads, in file sizes (1, or 2 for two sources)
#   PLAN    MiB of buffer memory the tool plans for the job
#   DIGEST  the digest the job computes ("-" for none), for its bound
# The peers are the best tools for the same work on this system. Every job is
# also written to jobs.tsv, one field per tab, for the report.
job_names=()
declare -A job_tarn job_npeers job_peer_name job_peer_cmd
: >"$out/jobs.tsv"
wanted() { [ "$jobs_wanted" = all ] || [[ ",$jobs_wanted," == *",$1,"* ]]; }
job() {
    local name=$1 label=$2 read=$3 plan=$4 digest=$5 cmd=$6 i=0
    shift 6
    wanted "$name" || return 0
    job_names+=("$name")
    job_tarn[$name]=$cmd
    local line="$name"$'\t'"$label"$'\t'"$read"$'\t'"$plan"$'\t'"$digest"$'\t'"$cmd"
    while [ $# -ge 2 ]; do
        job_peer_name[$name,$i]=$1
        job_peer_cmd[$name,$i]=$2
        line+=$'\t'"$1"$'\t'"$2"
        i=$((i + 1))
        shift 2
    done
    job_npeers[$name]=$i
    printf '%s\n' "$line" >>"$out/jobs.tsv"
}
cmp_differ="cmp $A $B >/dev/null; [ \$? -eq 1 ]"   # cmp exits 1 on a difference
dd_copy="dd if=$A of=$C bs=2M iflag=direct oflag=direct conv=fsync status=none"
job sha1 "SHA-1 of one file" 1 4 sha1 "$tarn $A -q" \
    "sha1sum" "sha1sum $A" \
    "openssl dgst -sha1" "openssl dgst -sha1 $A"
job sha256 "SHA-256 of one file" 1 4 sha256 "$tarn $A -sha256 -q" "sha256sum" "sha256sum $A"
job md5 "MD5 of one file" 1 4 md5 "$tarn $A -md5 -q" "md5sum" "md5sum $A"
job sha512 "SHA-512 of one file" 1 4 sha512 "$tarn $A -sha512 -q" "sha512sum" "sha512sum $A"
job sha1x2 "SHA-1 of two files" 2 8 sha1 "$tarn $A $B -sha1 -q" "sha1sum A B" "sha1sum $A $B"
job cmp "compare two files" 2 64 - "$tarn $A $B -q" "cmp A B" "$cmp_differ"
job cmpsha1 "compare + SHA-1 of both" 2 64 sha1 "$tarn $A $B -sha1 -c -q" \
    "cmp A B; sha1sum A B" "$cmp_differ && sha1sum $A $B"
job copy "copy A to C" 1 128 - "$tarn $A $C -Write -q" \
    "dd direct" "$dd_copy" \
    "cp; sync" "cp $A $C && sync $C"
# The quick mode leaves out the slower of the two peers of a copy with digest.
copy_then_digest=("dd direct; sha1sum C" "$dd_copy && sha1sum $C")
[ "$quick" = 0 ] || copy_then_digest=()
job copysha1 "copy + SHA-1 of A" 1 128 sha1 "$tarn $A $C -Write -sha1 -q" \
    "dd, tee C, sha1sum" "dd if=$A bs=2M iflag=direct status=none | tee $C | sha1sum && sync $C" \
    "${copy_then_digest[@]}"
if [ "$explore" = 1 ]; then
    job sha1ring8 "SHA-1, ring of 8 (-3)" 1 16 sha1 "$tarn $A -3 -q" "tarn, ring of 2" "$tarn $A -q"
    job sha1ring16 "SHA-1, ring of 16 (-4)" 1 32 sha1 "$tarn $A -4 -q" "tarn, ring of 2" "$tarn $A -q"
    job sha1x2ring16 "SHA-1 of two files, rings of 16 (-4)" 2 64 sha1 "$tarn $A $B -sha1 -4 -q" \
        "tarn, rings of 2" "$tarn $A $B -sha1 -q"
    job cmpring4 "compare, rings of 4 (-2)" 2 16 - "$tarn $A $B -2 -q" "tarn, rings of 16" "$tarn $A $B -q"
    job copyring8 "copy, ring of 8 (-3)" 1 16 - "$tarn $A $C -Write -3 -q" "tarn, ring of 64" "$tarn $A $C -Write -q"
fi
[ ${#job_names[@]} -gt 0 ] || { echo "run.sh: no job matches $jobs_wanted" >&2; exit 1; }

# --- correctness of each tarn job before it is timed ---------------------------
# Reference digests by coreutils, made once, side by side while the files are
# still in the page cache.
mkdir -p "$out/ref"
for ref in sha1:A sha1:B sha256:A md5:A sha512:A; do
    f=${ref#*:}
    [ "$f" = A ] && p=$A || p=$B
    "${ref%:*}sum" "$p" | cut -d' ' -f1 >"$out/ref/${ref%:*}-$f" &
done
wait
for f in "$out"/ref/*; do
    [ -s "$f" ] || { echo "run.sh: no reference digest in $f" >&2; exit 1; }
done
digest_of() { cat "$out/ref/$1-$([ "$2" = "$A" ] && echo A || echo B)"; }
# Each check is also the run that GNU time measures for peak memory and
# processor time, from a cold cache.
say "checking the results of tarn (and its memory and processor time)"
last_word=$(printf '%08x' $(((bytes - 1) & ~7)))
mkdir -p "$out/check" "$out/mem"
for name in "${job_names[@]}"; do
    cmd=${job_tarn[$name]}
    rm -f "$C"
    verdict=ok
    rc=0
    sh -c "$drop" 2>/dev/null || true
    (cd "$out/check" && /usr/bin/time -v -o "$out/mem/$name.txt" sh -c "exec $cmd" \
        >"$out/check/$name.out" 2>"$out/check/$name.err") || rc=$?
    # The sources of the compare jobs differ: tarn, like cmp, exits 1 then.
    want=0
    case $name in cmp*) want=1 ;; esac
    if [ "$rc" != "$want" ]; then
        verdict="exit status $rc"
    else
        o=$out/check/$name.out
        e=$out/check/$name.err
        case $name in
            sha1|sha256|md5|sha512|sha1ring*)
                [ "$(cut -d' ' -f1 "$o")" = "$(digest_of "${name%ring*}" "$A")" ] || verdict="wrong digest" ;;
            sha1x2|sha1x2ring*)
                [ "$(head -n1 "$o" | cut -d' ' -f1)" = "$(digest_of sha1 "$A")" ] || verdict="wrong first digest"
                grep -q "^$(digest_of sha1 "$B")  $B\$" "$e" || verdict="wrong second digest" ;;
            cmp|cmpring*)
                grep -q "^$last_word:\[" "$e" || verdict="difference not reported" ;;
            cmpsha1)
                grep -q "^$last_word:\[" "$e" || verdict="difference not reported"
                [ "$(head -n1 "$o" | cut -d' ' -f1)" = "$(digest_of sha1 "$A")" ] || verdict="wrong first digest"
                grep -q "^$(digest_of sha1 "$B")  $B\$" "$e" || verdict="wrong second digest" ;;
            copy|copyring*)
                cmp -s "$A" "$C" || verdict="copy differs" ;;
            copysha1)
                cmp -s "$A" "$C" || verdict="copy differs"
                grep -q "^$(digest_of sha1 "$A")  $A\$" "$e" || verdict="wrong digest" ;;
        esac
    fi
    echo "$verdict" >"$out/check/$name.txt"
    [ "$verdict" = ok ] || echo "run.sh: tarn gives a wrong result in job $name: $verdict" >&2
done
rm -f "$C"

# --- timed runs ----------------------------------------------------------------
# One hyperfine call per job and round, each command once, the order rotated
# from round to round, so that tarn and its peers alternate and share any
# drift of the machine.
hf_round() {  # temp round name prepare
    local temp=$1 r=$2 name=$3 prepare=$4 i k n
    local -a names cmds args
    names=(tarn)
    cmds=("${job_tarn[$name]}")
    case $name in cmp*) cmds[0]+="; [ \$? -eq 1 ]" ;; esac  # differing sources exit 1
    for ((i = 0; i < job_npeers[$name]; i++)); do
        names+=("${job_peer_name[$name,$i]}")
        cmds+=("${job_peer_cmd[$name,$i]}")
    done
    n=${#names[@]}
    args=()
    for ((i = 0; i < n; i++)); do
        k=$(((i + r) % n))
        args+=(-n "${names[$k]}" "${cmds[$k]}")
    done
    mkdir -p "$out/hf/$temp/$name"
    (cd "$out/check" && hyperfine --style none --runs 1 --prepare "$prepare" \
        --export-json "$out/hf/$temp/$name/$r.json" "${args[@]}") >>"$out/hyperfine.log" 2>&1 ||
        echo "run.sh: hyperfine failed for $name ($temp, round $r); see $out/hyperfine.log" >&2
}

bounds_round() {
    "$gcrypt_rate" -f "$A" -m $((quick ? 32 : 256)) >>"$out/gcrypt.txt"
    # Each stream into one reused block, and into a ring of the size the
    # tool uses for that job (2, 16, 64 buffers), which reads slower here.
    "$disk_rate" "$A" | sed 's/^/one /' >>"$out/disk.txt"
    "$disk_rate" -r 2 "$A" | sed 's/^/one-ring /' >>"$out/disk.txt"
    "$disk_rate" "$A" "$B" | sed 's/^/two /' >>"$out/disk.txt"
    "$disk_rate" -r 16 "$A" "$B" | sed 's/^/two-ring /' >>"$out/disk.txt"
    "$disk_rate" -w "$C" "$A" | sed 's/^/copy /' >>"$out/disk.txt"
    rm -f "$C"
    "$disk_rate" -r 64 -w "$C" "$A" | sed 's/^/copy-ring /' >>"$out/disk.txt"
    rm -f "$C"
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
temps=(cold)
[ "$warm" = 1 ] && temps+=(warm)
for ((r = 1; r <= runs; r++)); do
    say "round $r of $runs"
    [ "$quick" = 1 ] && [ "$r" -gt 1 ] || bounds_round
    for temp in "${temps[@]}"; do
        if [ "$temp" = cold ]; then
            prepare="rm -f $C; $drop"
        else
            prepare="rm -f $C; sync; cat $A $B >/dev/null"
        fi
        for name in "${job_names[@]}"; do hf_round "$temp" "$r" "$name" "$prepare"; done
    done
done
rm -f "$C"

# --- linear growth ---------------------------------------------------------------
if [ "$linear" = 1 ]; then
    for s in 256M 1G 4G; do
        say "linear growth: $s"
        la=$dir/bench-lin-A
        lb=$dir/bench-lin-B
        make_random "$la" "$(to_bytes $s)"
        make_differing "$la" "$lb"
        sync
        echo "$s $(to_bytes $s)" >>"$out/linear.txt"
        for ((r = 1; r <= runs; r++)); do
            mkdir -p "$out/linear/$s"
            (cd "$out/check" && hyperfine --style none --runs 1 --prepare "$drop" \
                --export-json "$out/linear/$s/$r.json" \
                -n sha1 "$tarn $la -q" -n cmp "$tarn $la $lb -q; [ \$? -eq 1 ]") >>"$out/hyperfine.log" 2>&1
        done
        rm -f "$la" "$lb"
    done
fi

# --- micro-benchmarks ------------------------------------------------------------
if [ "$micro" = 1 ]; then
    say "micro-benchmarks"
    min_time=$([ "$quick" = 1 ] && echo 0.05 || echo 0.5)
    "$build/bench/micro_bench" --benchmark_min_time="$min_time" \
        --benchmark_out="$out/micro.json" --benchmark_out_format=json >"$out/micro.txt" 2>&1 ||
        echo "run.sh: micro_bench failed; see $out/micro.txt" >&2
fi

# --- report ------------------------------------------------------------------
cat >"$out/meta.txt" <<EOF
size $size
bytes $bytes
runs $runs
cold $cold_ok
quick $quick
load $load_start at the start of the timed runs, $(cut -d' ' -f1-3 /proc/loadavg) at the end
host $(nproc) cpus, $(lscpu | sed -n 's/^Model name: *//p' | head -n1), kernel $(uname -r)
EOF
python3 "$repo/bench/report.py" "$out" | tee "$out/report.md"
echo >&2
echo "raw figures: $out" >&2
