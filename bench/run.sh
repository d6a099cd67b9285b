#!/usr/bin/env bash
# Side-by-side performance harness: every job of tarn next to its best peers
# (coreutils, openssl, cmp, dd, cp) in one run, alternating, for a cold, a
# settled, a warm and a contended disk, plus the bounds of the machine
# measured in the same run (the disk with requests in flight, the digest on
# one core), the targets met or not, and the micro-benchmarks.
#
#   bench/run.sh [--size SIZE] [--quick] [--runs N] [--dir DIR] [--jobs LIST]
#                [--settle S] [--linear] [--explore] [--no-warm] [--no-settled]
#                [--no-contended] [--no-sweep] [--no-micro] [--no-sparse] [--keep]
#
#   --size SIZE  bytes of each test file, with K, M or G (binary units); default 2G
#   --quick      256M, 3 runs, cold and contended only (no settled and warm
#                tables), no MD5 and SHA-512 jobs, bounds measured once, a short
#                sweep, short micro-benchmarks: two to three minutes
#   --runs N     timed runs of every command in every state (default 5)
#   --dir DIR    where the test files go, on the real disk (default build-bench/data)
#   --jobs LIST  comma-separated job names (default: all): sha1 sha256 md5 sha512
#                sha1x2 cmp cmpsha1 copy copysha1
#   --settle S   seconds of pause after the cache is dropped for the settled
#                table (default 10): the host has then taken the freed memory back
#   --linear     also time the SHA-1 digest and the compare at 256M, 1G and 4G
#   --explore    also time tarn with other plans next to its defaults (jobs
#                sha1ring2 sha1onecall sha1x2ring2 cmpring4 copyring8; the peer is
#                tarn itself with its defaults)
#   --no-warm    skip the warm-cache table
#   --no-settled skip the settled table (the targets then use the cold one)
#   --no-contended  skip the contended table (a second process reads a third
#                file with direct I/O during every timed command)
#   --no-sweep   skip the sweep of requests in flight and request sizes (made
#                in every round, once in quick mode)
#   --no-micro   skip the micro-benchmarks
#   --no-sparse  skip the sparse image: a 2 GiB image with 200 MiB of data at
#                several offsets copied to a file (next to cp --sparse=always),
#                onto a loop device full of random bytes (next to dd direct),
#                with -sparse (next to bmaptool copy), and the device imaged
#                back into a file; needs root (loop devices) and bmap-tools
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
settled=1
contended=1
sweep=1
settle=10
micro=1
sparse=1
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
        --no-settled) settled=0; shift ;;
        --no-contended) contended=0; shift ;;
        --no-sweep) sweep=0; shift ;;
        --no-sparse) sparse=0; shift ;;
        --settle) settle=$2; shift 2 ;;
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
    settled=0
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
if ! [[ $settle =~ ^[0-9]+$ ]] || ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
    echo "run.sh: --settle and --runs take whole numbers (runs at least 1)" >&2
    exit 1
fi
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
if [ "$sparse" = 1 ]; then
    command -v bmaptool >/dev/null || need_apt+=(bmap-tools)
fi
if [ ${#need_apt[@]} -gt 0 ]; then
    say "installing ${need_apt[*]}"
    sudo_cmd=""
    [ "$(id -u)" = 0 ] || sudo_cmd=sudo
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

# The libraries the tool builds with (liburing for the requests in flight).
bash "$repo/scripts/setup.sh"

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
    [ "$keep" = 1 ] || rm -f "$dir"/bench-A "$dir"/bench-B "$dir"/bench-C "$dir"/bench-X "$dir"/bench-lin-*
}
# The second process of the contended runs, in a process group of its own.
competitor=""
stop_competitor() {
    if [ -n "$competitor" ]; then
        kill -- "-$competitor" 2>/dev/null || true
        wait "$competitor" 2>/dev/null || true
        competitor=""
    fi
}
trap 'stop_competitor; cleanup_files' EXIT

A=$dir/bench-A
B=$dir/bench-B
C=$dir/bench-C
if [ "$(stat -c %s "$A" 2>/dev/null || echo 0)" != "$bytes" ] || [ "$(stat -c %s "$B" 2>/dev/null || echo 0)" != "$bytes" ]; then
    say "making two files of $size in $dir"
    make_random "$A" "$bytes"
    make_differing "$A" "$B"
fi
# The file the competing reader of the contended runs reads.
X=$dir/bench-X
if [ "$contended" = 1 ] && [ "$(stat -c %s "$X" 2>/dev/null || echo 0)" != "$bytes" ]; then
    head -c "$bytes" /dev/zero | openssl enc -aes-128-ctr -nosalt -pass pass:tarn-bench-X -pbkdf2 >"$X"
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
#   PLAN    MiB of buffer memory the tool plans for the job (`tarn -v` prints
#           it; digest_plan gives that of a digest of an uncached source)
#   DIGEST  the digest the job computes ("-" for none), for its bound
# The peers are the best tools for the same work on this system. Every job is
# also written to jobs.tsv, one field per tab, for the report.
# MiB of the ring of a digest of one uncached source of $bytes: 2 buffers of
# 2 MiB below 64 MiB, else 16, doubled while twice the ring fits in an eighth
# of the source, up to 64.
digest_plan() {
    local n=2
    if [ "$bytes" -ge $((64 << 20)) ]; then
        n=16
        while [ $n -lt 64 ] && [ $((n * 2 * (2 << 20))) -le $((bytes / 8)) ]; do n=$((n * 2)); done
    fi
    echo $((n * 2))
}
dplan=$(digest_plan)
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
job sha1 "SHA-1 of one file" 1 $dplan sha1 "$tarn $A -q" \
    "sha1sum" "sha1sum $A" \
    "openssl dgst -sha1" "openssl dgst -sha1 $A"
job sha256 "SHA-256 of one file" 1 $dplan sha256 "$tarn $A -sha256 -q" "sha256sum" "sha256sum $A"
job md5 "MD5 of one file" 1 $dplan md5 "$tarn $A -md5 -q" "md5sum" "md5sum $A"
job sha512 "SHA-512 of one file" 1 $dplan sha512 "$tarn $A -sha512 -q" "sha512sum" "sha512sum $A"
job sha1x2 "SHA-1 of two files" 2 $((dplan * 2)) sha1 "$tarn $A $B -sha1 -q" "sha1sum A B" "sha1sum $A $B"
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
    job sha1ring2 "SHA-1, ring of 2 (-1)" 1 4 sha1 "$tarn $A -1 -q" "tarn, its default ring" "$tarn $A -q"
    job sha1onecall "SHA-1, one read at a time" 1 $dplan sha1 "env TARN_IO_ONE_CALL=1 $tarn $A -q" \
        "tarn, reads in flight" "$tarn $A -q"
    job sha1x2ring2 "SHA-1 of two files, rings of 2 (-1)" 2 8 sha1 "$tarn $A $B -sha1 -1 -q" \
        "tarn, its default rings" "$tarn $A $B -sha1 -q"
    job cmpring4 "compare, rings of 4 (-2)" 2 16 - "$tarn $A $B -2 -q" "tarn, rings of 16" \
        "$tarn $A $B -q; [ \$? -eq 1 ]"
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
            sha1|sha256|md5|sha512|sha1ring*|sha1onecall)
                alg=${name%ring*}
                alg=${alg%onecall}
                [ "$(cut -d' ' -f1 "$o")" = "$(digest_of "$alg" "$A")" ] || verdict="wrong digest" ;;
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

# The depth and request size of tarn's reads of a large source (rings of up
# to 64 buffers of 2 MiB, up to 32 reads in flight) and of its writes (up to
# 16 in flight): the bound of a job is the disk at that plan, measured every
# round next to the jobs.
tarn_depth=32
copy_depth=16
bounds_round() {
    # libgcrypt alone; also fed in 32 KiB pieces with prefetch, the feed
    # tarn's digest stage once used, for comparison.
    "$gcrypt_rate" -f "$A" -m $((quick ? 32 : 256)) -p 32768 >>"$out/gcrypt.txt"
    # One request outstanding per stream, as a plain reader does.
    "$disk_rate" "$A" | sed 's/^/one /' >>"$out/disk.txt"
    "$disk_rate" "$A" "$B" | sed 's/^/two /' >>"$out/disk.txt"
    "$disk_rate" -w "$C" "$A" | sed 's/^/copy /' >>"$out/disk.txt"
    rm -f "$C"
    # Requests in flight at tarn's depth.
    "$disk_rate" -d $tarn_depth "$A" | sed 's/^/one-depth /' >>"$out/disk.txt"
    "$disk_rate" -d $tarn_depth "$A" "$B" | sed 's/^/two-depth /' >>"$out/disk.txt"
    "$disk_rate" -d $copy_depth -w "$C" "$A" | sed 's/^/copy-depth /' >>"$out/disk.txt"
    rm -f "$C"
}

# The disk against requests in flight and request size, as an iodepth sweep
# measures it: one stream, two streams at once (a compare) and a read plus a
# write (a copy). Each point reads up to sweep_mib MiB per stream. Lines of
# sweep.txt: "KIND DEPTH REQUEST_MIB MBPS" (MBPS is the total of all streams).
sweep_disk() {
    local depths=(1 2 4 8 16 32) sizes=(1 2 4 8) copy_sizes=(2 8) d b kind rate
    local sweep_mib=$((bytes >> 20 < 512 ? bytes >> 20 : 512))
    if [ "$quick" = 1 ]; then
        depths=(1 4 16)
        sizes=(2 8)
        copy_sizes=(2 8)
    fi
    for d in "${depths[@]}"; do
        for b in "${sizes[@]}"; do
            for kind in one two; do
                if [ $kind = one ]; then
                    rate=$("$disk_rate" -d "$d" -b $((b << 20)) -m "$sweep_mib" "$A" | sed -n 's/^total [0-9]* //p')
                else
                    rate=$("$disk_rate" -d "$d" -b $((b << 20)) -m "$sweep_mib" "$A" "$B" | sed -n 's/^total [0-9]* //p')
                fi
                echo "$kind $d $b ${rate:-0}" >>"$out/sweep.txt"
            done
        done
        for b in "${copy_sizes[@]}"; do
            rate=$("$disk_rate" -d "$d" -b $((b << 20)) -m "$sweep_mib" -w "$C" "$A" | sed -n 's/^total [0-9]* //p')
            rm -f "$C"
            echo "copy $d $b ${rate:-0}" >>"$out/sweep.txt"
        done
    done
}

# A second process reading a third file with direct I/O, over and over, one
# request of 2 MiB at a time, as another job on a shared disk does.
start_competitor() {
    setsid sh -c "while :; do dd if=$X of=/dev/null bs=2M iflag=direct status=none || exit; done" \
        </dev/null >/dev/null 2>&1 &
    competitor=$!
    sleep 1  # let it reach its pace before the first timed command
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
temps=(cold)
[ "$settled" = 1 ] && temps+=(settled)
[ "$warm" = 1 ] && temps+=(warm)
[ "$contended" = 1 ] && temps+=(contended)
for ((r = 1; r <= runs; r++)); do
    say "round $r of $runs"
    if [ "$quick" = 0 ] || [ "$r" = 1 ]; then
        bounds_round
        # The disk drifts with the load of the machine: a sweep in every
        # round, the report taking the median of each point.
        [ "$sweep" = 0 ] || sweep_disk
    fi
    for temp in "${temps[@]}"; do
        case $temp in
            cold|contended) prepare="rm -f $C; $drop" ;;
            settled) prepare="rm -f $C; $drop; sleep $settle" ;;
            warm) prepare="rm -f $C; sync; cat $A $B >/dev/null" ;;
        esac
        [ "$temp" != contended ] || start_competitor
        for name in "${job_names[@]}"; do hf_round "$temp" "$r" "$name" "$prepare"; done
        [ "$temp" != contended ] || stop_competitor
    done
done
rm -f "$C"

# --- sparse image ------------------------------------------------------------------
# A 2 GiB image holding 200 MiB of data in eight extents (some off the 4 KiB
# unit), its bmap made by bmaptool beforehand, and a loop device of its size
# over a file of random bytes. Each round times, one command each, after a
# drop of the page cache (and for the device a refill with random bytes):
#   file:   tarn IMG F -Write       next to  cp --sparse=always IMG F && sync F
#   device: tarn IMG DEV -Write     next to  dd if=IMG of=DEV bs=2M oflag=direct
#   sparse: tarn IMG DEV -Write -sparse   next to  bmaptool copy --bmap IMG.bmap IMG DEV
#   image:  tarn DEV F -Write (the device holding the image)  next to  cp --sparse=always DEV F
# and the checks (cmp, the allocation of the files, -sparse -verify) once.
# Lines of sparse.txt: "check NAME VERDICT" and "alloc NAME BYTES".
sparse_dev=""
sparse_cleanup() {
    [ -z "$sparse_dev" ] || losetup -d "$sparse_dev" 2>/dev/null || true
    sparse_dev=""
    rm -f "$dir"/bench-sparse-*
}
sparse_image() {
    local img=$dir/bench-sparse-img data=$dir/bench-sparse-data rnd=$dir/bench-sparse-rnd
    local f=$dir/bench-sparse-copy dev i
    local offsets=(0 $((100 << 20)) $((300 << 20)) $(((700 << 20) + 123 * 4096))
                   $(((1000 << 20) + 512)) $((1400 << 20)) $(((1800 << 20) + 12345))
                   $(((2048 - 25) << 20)))
    say "sparse image: 2 GiB, 200 MiB of data"
    make_random "$data" $((200 << 20))
    rm -f "$img"
    truncate -s 2G "$img"
    for i in "${!offsets[@]}"; do
        dd if="$data" of="$img" bs=1M skip=$((i * 25)) count=25 oflag=seek_bytes \
           seek="${offsets[$i]}" conv=notrunc status=none
    done
    make_random "$rnd" $((2 << 30))
    bmaptool -q create -o "$img.bmap" "$img"
    cp --reflink=never "$rnd" "$dir/bench-sparse-back"
    dev=$(losetup -f --show "$dir/bench-sparse-back")
    sparse_dev=$dev
    sync
    echo "alloc image $(($(stat -c %b "$img") * 512))" >>"$out/sparse.txt"
    echo "alloc data $((200 << 20))" >>"$out/sparse.txt"
    local refill="dd if=$rnd of=$dev bs=4M oflag=direct status=none; $drop"
    local verdict

    # The checks, each from a cold cache.
    sh -c "rm -f $f; $drop"
    "$tarn" "$img" "$f" -Write -q && cmp -s "$img" "$f" && verdict=ok || verdict="copy differs"
    echo "check file $verdict" >>"$out/sparse.txt"
    echo "alloc file $(($(stat -c %b "$f") * 512))" >>"$out/sparse.txt"
    sh -c "$refill"
    "$tarn" "$img" "$dev" -Write -q && cmp -s "$img" "$dev" && verdict=ok || verdict="device differs"
    echo "check device $verdict" >>"$out/sparse.txt"
    sh -c "rm -f $f; $drop"
    "$tarn" "$dev" "$f" -Write -q && cmp -s "$dev" "$f" && verdict=ok || verdict="image differs"
    echo "check image $verdict" >>"$out/sparse.txt"
    echo "alloc image-back $(($(stat -c %b "$f") * 512))" >>"$out/sparse.txt"
    sh -c "$refill"
    if "$tarn" "$img" "$dev" -Write -sparse -verify -q 2>"$out/check/sparse-verify.err"; then
        verdict=ok
    else
        verdict="-verify failed"
    fi
    echo "check sparse $verdict" >>"$out/sparse.txt"

    for ((r = 1; r <= runs; r++)); do
        say "sparse image: round $r of $runs"
        mkdir -p "$out/hf/sparse/file" "$out/hf/sparse/device" "$out/hf/sparse/sparse" "$out/hf/sparse/image"
        hyperfine --style none --runs 1 --prepare "rm -f $f; $drop" \
            --export-json "$out/hf/sparse/file/$r.json" \
            -n tarn "$tarn $img $f -Write -q" -n "cp --sparse=always" "cp --sparse=always $img $f && sync $f" \
            >>"$out/hyperfine.log" 2>&1 || echo "run.sh: hyperfine failed (sparse file)" >&2
        hyperfine --style none --runs 1 --prepare "$refill" \
            --export-json "$out/hf/sparse/device/$r.json" \
            -n tarn "$tarn $img $dev -Write -q" -n "dd direct" "dd if=$img of=$dev bs=2M oflag=direct status=none" \
            >>"$out/hyperfine.log" 2>&1 || echo "run.sh: hyperfine failed (sparse device)" >&2
        hyperfine --style none --runs 1 --prepare "$refill" \
            --export-json "$out/hf/sparse/sparse/$r.json" \
            -n tarn "$tarn $img $dev -Write -sparse -q" -n "bmaptool copy" "bmaptool -q copy --bmap $img.bmap $img $dev" \
            >>"$out/hyperfine.log" 2>&1 || echo "run.sh: hyperfine failed (sparse -sparse)" >&2
        # The device holding the image, imaged back into a file.
        "$tarn" "$img" "$dev" -Write -q
        hyperfine --style none --runs 1 --prepare "rm -f $f; $drop" \
            --export-json "$out/hf/sparse/image/$r.json" \
            -n tarn "$tarn $dev $f -Write -q" -n "cp --sparse=always" "cp --sparse=always $dev $f && sync $f" \
            >>"$out/hyperfine.log" 2>&1 || echo "run.sh: hyperfine failed (sparse image)" >&2
    done
    sparse_cleanup
}
if [ "$sparse" = 1 ]; then
    if [ "$(id -u)" != 0 ] || ! command -v bmaptool >/dev/null; then
        echo "run.sh: the sparse image needs root and bmaptool; skipped" >&2
    else
        trap 'stop_competitor; cleanup_files; sparse_cleanup' EXIT
        sparse_image
    fi
fi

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
settle $settle
depth $tarn_depth
copy_depth $copy_depth
load $load_start at the start of the timed runs, $(cut -d' ' -f1-3 /proc/loadavg) at the end
host $(nproc --all) cpus (this run may use $(nproc)), $(lscpu | sed -n 's/^Model name: *//p' | head -n1), kernel $(uname -r)
EOF
python3 "$repo/bench/report.py" "$out" | tee "$out/report.md"
echo >&2
echo "raw figures: $out" >&2
