#!/usr/bin/env bash
# Rescue of a failing disk, tarn next to ddrescue -d -r3: a 256 MiB random
# image served by the fault fixture (unreadable: 4 KiB at 0x144B000, 1 MiB
# at 0x6580000, 64 scattered sectors in 180-184 MiB; each failing read takes
# 100 ms) through a read-only loop device, one copy of it for each tool, both
# run at once. Prints the good bytes each target holds at 10 s and 30 s, the
# total time, the good bytes lost, whether the map's bad areas are exactly
# the unreadable sectors, and the targets. About 15 minutes at 100 ms.
#
#   bench/rescue.sh [--bad-delay MS] [--dir DIR]
#
#   --bad-delay MS  milliseconds a failing read takes (default 100)
#   --dir DIR       where the image and the targets go (default /tmp)
#
# Needs root (loop devices, FUSE). Installs gddrescue and fuse3 with apt-get
# when they are missing.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${TARN_BENCH_BUILD:-$repo/build-bench-rescue}
delay=100
dir=/tmp
while [ $# -gt 0 ]; do
    case "$1" in
        --bad-delay) delay=$2; shift 2 ;;
        --dir) dir=$2; shift 2 ;;
        -h|--help) sed -n '2,/^[^#]/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) echo "rescue.sh: unknown option $1" >&2; exit 1 ;;
    esac
done

need_apt=()
command -v ddrescue >/dev/null || need_apt+=(gddrescue)
command -v fusermount3 >/dev/null || need_apt+=(fuse3)
command -v python3 >/dev/null || need_apt+=(python3)
if [ ${#need_apt[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi
bash "$repo/scripts/setup.sh"

# Warnings do not stop a measurement (the Release optimiser warns where the
# normal build does not).
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARN_WERROR=OFF >/dev/null
cmake --build "$build" --target tarn tarn_eio_fs -j"$(nproc)" >/dev/null
exec python3 "$repo/bench/rescue_race.py" --tarn "$build/tarn" \
    --fixture "$build/tests/tarn_eio_fs" --bad-delay "$delay" --dir "$dir"
