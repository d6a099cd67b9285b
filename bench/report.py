#!/usr/bin/env python3
"""Turns the raw figures of one bench/run.sh run into the report (Markdown).

    report.py RESULTS_DIR

RESULTS_DIR holds what run.sh wrote: meta.txt, jobs.tsv, check/, hf/ (the
hyperfine JSON exports), gcrypt.txt, disk.txt, mem/, linear/ and micro.json.
All rates are in MB/s with MB = 10^6 bytes; times are medians over the runs.
"""
import glob
import json
import os
import re
import statistics
import sys

out = sys.argv[1]


def read_lines(name):
    path = os.path.join(out, name)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n") for line in f]


meta = dict(line.split(" ", 1) for line in read_lines("meta.txt") if " " in line)
size = int(meta.get("bytes", "0"))
runs = int(meta.get("runs", "0"))

jobs = []
for line in read_lines("jobs.tsv"):
    f = line.split("\t")
    peers = [(f[i], f[i + 1]) for i in range(6, len(f) - 1, 2)]
    jobs.append(dict(name=f[0], label=f[1], read=int(f[2]), plan=int(f[3]), digest=f[4],
                     tarn=f[5], peers=peers))


def median(values):
    return statistics.median(values) if values else None


def times(temp, job, command):
    """Wall times in seconds of one command of one job over all rounds."""
    found = []
    for path in sorted(glob.glob(os.path.join(out, "hf", temp, job, "*.json"))):
        with open(path) as f:
            for r in json.load(f)["results"]:
                if r["command"] == command and all(c == 0 for c in r.get("exit_codes", [0])):
                    found.extend(r["times"])
    return found


# --- bounds ----------------------------------------------------------------
gcrypt = {}
for line in read_lines("gcrypt.txt"):
    _, alg, mode, rate = line.split()
    gcrypt.setdefault((alg, mode), []).append(float(rate))
gcrypt = {k: median(v) for k, v in gcrypt.items()}

disk = {}
for line in read_lines("disk.txt"):
    f = line.split()
    if f[1] == "total":
        disk.setdefault(f[0], []).append(float(f[3]))
    else:  # "<set> stream I KIND RATE"
        disk.setdefault(f[0] + " " + f[3], []).append(float(f[4]))
disk = {k: median(v) for k, v in disk.items()}
depth = meta.get("depth", "16")
copy_depth = meta.get("copy_depth", depth)
# The bounds: the disk with requests in flight at tarn's depth, for one
# stream, two at once, and a read plus a write (a copy moves half of it).
disk_one = disk.get("one-depth")
disk_two = disk.get("two-depth")
copy_rate = disk["copy-depth"] / 2 if "copy-depth" in disk else None  # bytes copied per second

sweep = {}  # (kind, depth, request MiB) -> MB/s, the median over the rounds
for line in read_lines("sweep.txt"):
    kind, d, b, rate = line.split()
    sweep.setdefault((kind, int(d), int(b)), []).append(float(rate))
sweep_rounds = max((len(v) for v in sweep.values()), default=0)
sweep = {k: median(v) for k, v in sweep.items()}
# The bound of a copy is the best read + write point of the sweep (a copy
# moves half of it), where a sweep was made: what the disk gives with the
# best requests, not with tarn's own plan.
copy_sweep = [(v, k) for k, v in sweep.items() if k[0] == "copy"]
copy_best = max(copy_sweep) if copy_sweep else None
if copy_best:
    copy_rate = copy_best[0] / 2


def digest_rate(alg, mode=None):
    """libgcrypt on one core; without a mode, the better of the two feeds on
    freshly read blocks: what the digest itself allows."""
    if mode:
        return gcrypt.get((alg, mode))
    rates = [r for r in (gcrypt.get((alg, "cold")), gcrypt.get((alg, "cold-prefetch"))) if r]
    return max(rates) if rates else None


def bound(job):
    """The rate (source bytes read per second) the machine allows the job."""
    name, alg, read = job["name"], job["digest"], job["read"]
    candidates = []
    if name.startswith("copy"):
        candidates.append(copy_rate)
    elif read == 1:
        candidates.append(disk_one)
    else:
        candidates.append(disk_two)
    if alg != "-":
        d = digest_rate(alg)
        candidates.append(d * read if d else None)  # one digest thread per source
    candidates = [c for c in candidates if c]
    return min(candidates) if candidates else None


def fmt_s(values):
    if not values:
        return "–"
    return "%.3f (%.3f–%.3f)" % (median(values), min(values), max(values))


def fmt_rate(r):
    return "%.0f" % r if r else "–"


def check_of(job):
    lines = read_lines(os.path.join("check", job + ".txt"))
    return lines[0] if lines else "not checked"


print("# tarn side by side")
print()
print("File size %s (%d bytes), %d runs of each command per table, alternating; "
      "host: %s." % (meta.get("size", "?"), size, runs, meta.get("host", "?")))
print("Load average (1, 5, 15 min): %s; the disk and the cores are shared, so figures "
      "taken minutes apart differ more than the columns of one table." % meta.get("load", "?"))
print("Times are medians in seconds (min–max in brackets); MB/s counts source bytes read "
      "(both files for two sources), MB = 10^6 bytes.")
if meta.get("cold") != "1":
    print()
    print("**The page cache could not be dropped: the cold table is not cold.**")
print()

# --- bounds table ------------------------------------------------------------
print("## Bounds measured in the same run")
print()
print("| libgcrypt, one core, 2 MiB blocks | hot | freshly read (O_DIRECT), one call | "
      "freshly read, 32 KiB pieces + prefetch |")
print("|---|---|---|---|")
for alg in ["md4", "md5", "sha1", "sha256", "sha384", "sha512"]:
    if (alg, "hot") in gcrypt:
        print("| %s | %s | %s | %s |" % (alg.upper(), fmt_rate(gcrypt.get((alg, "hot"))),
                                         fmt_rate(gcrypt.get((alg, "cold"))),
                                         fmt_rate(gcrypt.get((alg, "cold-prefetch")))))
print()
print("| disk, O_DIRECT, 2 MiB requests | one request outstanding | %s in flight per stream |" % depth)
print("|---|---|---|")
print("| one stream | %s | %s |" % (fmt_rate(disk.get("one")), fmt_rate(disk_one)))
print("| two streams at once, total | %s | %s |" % (fmt_rate(disk.get("two")), fmt_rate(disk_two)))
print("| read + write at once, total (a copy moves half; %s in flight) | %s | %s |" % (
    copy_depth, fmt_rate(disk.get("copy")), fmt_rate(disk.get("copy-depth"))))
print()
print("The bound of a job is the disk with %s requests of 2 MiB in flight per stream (what tarn "
      "keeps in flight for a large source), or the digest's own rate on freshly read blocks "
      "(the better feed, times the sources), whichever is lower." % depth)
if copy_best:
    print("The bound of a copy is half the best read + write point of the sweep below "
          "(%.0f MB/s at %d in flight x %d MiB)." % (copy_best[0], copy_best[1][1], copy_best[1][2]))
print()
if sweep:
    print("## Disk against requests in flight (MB/s, total of all streams)")
    print()
    print("O_DIRECT through io_uring, up to %d MiB per stream and point; each figure the median "
          "over the sweeps made (%d, one per round)." % (min(size >> 20, 512), sweep_rounds))
    print()
    sizes = sorted({k[2] for k in sweep if k[0] != "copy"})
    copy_sizes = sorted({k[2] for k in sweep if k[0] == "copy"})
    depths = sorted({k[1] for k in sweep})
    cols = [("one", b, "one stream, %d MiB" % b) for b in sizes] + \
        [("two", b, "two streams, %d MiB" % b) for b in sizes] + \
        [("copy", b, "read + write, %d MiB" % b) for b in copy_sizes]
    print("| in flight | " + " | ".join(c[2] for c in cols) + " |")
    print("|---|" + "---|" * len(cols))
    for d in depths:
        print("| %d | " % d + " | ".join(fmt_rate(sweep.get((k, d, b))) for k, b, _ in cols) + " |")
    print()
    for kind, label in [("one", "one stream"), ("two", "two streams"), ("copy", "read + write")]:
        pts = [(v, k) for k, v in sweep.items() if k[0] == kind]
        if pts:
            v, k = max(pts)
            print("Best %s: %.0f MB/s at %d in flight x %d MiB (%.0f MiB in flight per stream)." % (
                label, v, k[1], k[2], k[1] * k[2]))
    print()

# --- side-by-side tables -----------------------------------------------------
results = {}  # (temp, job) -> tarn median


def side_by_side(temp, title):
    present = [j for j in jobs if times(temp, j["name"], "tarn")]
    if not present:
        return
    print("## %s" % title)
    print()
    print("| job | tarn s | peer | peer s | tarn/peer | tarn MB/s | bound MB/s | tarn/bound | result |")
    print("|---|---|---|---|---|---|---|---|---|")
    for j in present:
        t = times(temp, j["name"], "tarn")
        tm = median(t)
        results[(temp, j["name"])] = tm
        rate = j["read"] * size / tm / 1e6 if tm else None
        b = bound(j)
        first = True
        for peer, _ in j["peers"]:
            shown = peer.replace("|", "\\|")
            p = times(temp, j["name"], peer)
            pm = median(p)
            results[(temp, j["name"], peer)] = pm
            ratio = "%.2f" % (tm / pm) if (tm and pm) else "–"
            if first:
                print("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    j["label"], fmt_s(t), shown, fmt_s(p), ratio, fmt_rate(rate), fmt_rate(b),
                    "%.0f %%" % (100 * rate / b) if (rate and b) else "–", check_of(j["name"])))
                first = False
            else:
                print("| | | %s | %s | %s | | | | |" % (shown, fmt_s(p), ratio))
    print()


side_by_side("cold", "Cold cache (page cache dropped before every run)")
side_by_side("settled", "Settled (page cache dropped, then a pause of %s s before every run)" %
             meta.get("settle", "?"))
side_by_side("warm", "Warm cache (sources in the page cache)")
side_by_side("contended", "Contended (cache dropped; a second process reads a third file with "
             "direct I/O during every run; the bound is the idle disk's)")

# --- targets -----------------------------------------------------------------
def rate_of(temp, name, read):
    tm = results.get((temp, name))
    return read * size / tm / 1e6 if tm else None


# The settled column falls back to the cold runs when no settled runs were made.
settled = "settled" if any(k[0] == "settled" for k in results) else "cold"
targets = []  # (job, state, measured, goal, verdict)


def ratio_target(job, temp, peer, goal):
    tm, pm = results.get((temp, job)), results.get((temp, job, peer))
    if not (tm and pm):
        return
    r = tm / pm
    label = next((j["label"] for j in jobs if j["name"] == job), job)
    targets.append((label, temp, "%.2f x %s" % (r, peer), "<= %.2f x" % goal,
                    "met" if r <= goal else "not met"))


ratio_target("sha1", settled, "sha1sum", 0.35)
ratio_target("sha1", settled, "openssl dgst -sha1", 0.8)
ratio_target("sha1", "warm", "openssl dgst -sha1", 1.0)
ratio_target("sha1", "contended", "openssl dgst -sha1", 1.0)
ratio_target("sha1x2", settled, "sha1sum A B", 0.25)
ratio_target("cmp", settled, "cmp A B", 0.55)
ratio_target("cmp", "warm", "cmp A B", 0.7)
ratio_target("cmp", "contended", "cmp A B", 0.7)
ratio_target("copy", settled, "dd direct", 0.6)
for j in jobs:
    r, b = rate_of(settled, j["name"], j["read"]), bound(j)
    if r and b:
        targets.append((j["label"], settled, "%.0f %% of the bound (%.0f of %.0f MB/s)" % (
            100 * r / b, r, b), ">= 85 %", "met" if r >= 0.85 * b else "not met"))


def gnu_time(name):
    fields = {}
    for line in read_lines(os.path.join("mem", name + ".txt")):
        if ": " in line:
            k, v = line.strip().rsplit(": ", 1)
            fields[k.strip()] = v.strip()
    return fields


mem_rows = []
for j in jobs:
    f = gnu_time(j["name"])
    if "Maximum resident set size (kbytes)" not in f:
        continue
    rss = int(f["Maximum resident set size (kbytes)"]) / 1024
    user, sys_ = float(f["User time (seconds)"]), float(f["System time (seconds)"])
    limit = j["plan"] + 16
    own = None
    if j["digest"] != "-" and digest_rate(j["digest"], "hot"):
        own = j["read"] * size / 1e6 / digest_rate(j["digest"], "hot")
    mem_rows.append((j, rss, limit, user, sys_, own))

if targets:
    print("## Targets (ratios of medians taken in this run)")
    print()
    if settled == "cold":
        print("No settled runs were made: the settled targets are judged on the cold runs.")
        print()
    print("| job | state | measured | goal | verdict |")
    print("|---|---|---|---|---|")
    for t in targets:
        print("| %s | %s | %s | %s | %s |" % t)
    print()

if mem_rows:
    print("## Memory and processor time of tarn (one cold run each, GNU time)")
    print()
    print("| job | peak RSS MiB | plan + 16 MiB | within | user s | sys s | user+sys s | "
          "digest alone, s (libgcrypt hot rate) |")
    print("|---|---|---|---|---|---|---|---|")
    for j, rss, limit, user, sys_, own in mem_rows:
        print("| %s | %.1f | %d | %s | %.2f | %.2f | %.2f | %s |" % (
            j["label"], rss, limit, "yes" if rss <= limit else "NO", user, sys_, user + sys_,
            "%.2f" % own if own else "–"))
    print()

# --- linear growth -----------------------------------------------------------
sizes = [line.split() for line in read_lines("linear.txt")]
if sizes:
    print("## Cost against size (cold, tarn only)")
    print()
    print("| size | SHA-1 s | SHA-1 MB/s | compare s | compare MB/s |")
    print("|---|---|---|---|---|")
    for label, nbytes in sizes:
        nbytes = int(nbytes)
        row = [label]
        for command, read in [("sha1", 1), ("cmp", 2)]:
            found = []
            for path in glob.glob(os.path.join(out, "linear", label, "*.json")):
                with open(path) as f:
                    for r in json.load(f)["results"]:
                        if r["command"] == command:
                            found.extend(r["times"])
            m = median(found)
            row += [fmt_s(found), fmt_rate(read * nbytes / m / 1e6 if m else None)]
        print("| " + " | ".join(row) + " |")
    print()

# --- micro-benchmarks --------------------------------------------------------
micro_path = os.path.join(out, "micro.json")
if os.path.exists(micro_path):
    with open(micro_path) as f:
        bench = json.load(f)["benchmarks"]
    print("## Micro-benchmarks (Google Benchmark)")
    print()
    print("| benchmark | time per iteration | rate |")
    print("|---|---|---|")
    names = {"1": "md5", "2": "sha1", "8": "sha256"}
    for b in bench:
        name = b["name"]
        m = re.match(r"(BM_hash_data|BM_gcry_md_write)/(\d+)", name)
        if m:
            name = "%s/%s" % (m.group(1), names.get(m.group(2), m.group(2)))
        if b.get("error_occurred"):
            print("| %s | error: %s | |" % (name, b.get("error_message", "")))
            continue
        unit = b.get("time_unit", "ns")
        if "bytes_per_second" in b:
            rate = "%.0f MB/s" % (b["bytes_per_second"] / 1e6)
        elif "items_per_second" in b:
            rate = "%.0f buffers/s" % b["items_per_second"]
        else:
            rate = ""
        print("| %s | %.3f %s | %s |" % (name, b["real_time"], unit, rate))
    print()


# --- sparse image --------------------------------------------------------------
sparse_lines = [line.split() for line in read_lines("sparse.txt")]
sparse_check = {f[1]: " ".join(f[2:]) for f in sparse_lines if f and f[0] == "check"}
sparse_alloc = {f[1]: int(f[2]) for f in sparse_lines if f and f[0] == "alloc"}
sparse_cases = [
    ("file", "image to a file", "cp --sparse=always", None),
    ("device", "image onto a loop device of random bytes", "dd direct", 0.35),
    ("sparse", "image onto the device, -sparse", "bmaptool copy", 1.0),
    ("image", "the device imaged back into a file", "cp --sparse=always", None),
]
if sparse_check:
    print("## Sparse image (2 GiB, 200 MiB of data in eight extents; page cache dropped before every run)")
    print()
    print("| case | tarn s | peer | peer s | tarn/peer | goal | check |")
    print("|---|---|---|---|---|---|---|")
    sparse_targets = []
    for name, label, peer, goal in sparse_cases:
        tt = times("sparse", name, "tarn")
        pt = times("sparse", name, peer)
        ratio = median(tt) / median(pt) if tt and pt else None
        print("| %s | %s | %s | %s | %s | %s | %s |" % (
            label, fmt_s(tt), peer, fmt_s(pt), "%.2f" % ratio if ratio else "–",
            "<= %.2f x" % goal if goal else "", sparse_check.get(name, "–")))
        if goal and ratio:
            sparse_targets.append((label, "%.2f x %s" % (ratio, peer), "<= %.2f x" % goal,
                                   "met" if ratio <= goal else "not met"))
    print()
    print("-sparse -verify: %s." % sparse_check.get("sparse", "not run"))
    print()
    src, data = sparse_alloc.get("image"), sparse_alloc.get("data")
    rows = [("file", "copy of the image", src, "source's allocation"),
            ("image-back", "device imaged back", data, "data")]
    print("| file | allocated MB | against | ratio | goal |")
    print("|---|---|---|---|---|")
    for key, label, base, what in rows:
        a = sparse_alloc.get(key)
        if a is None or not base:
            continue
        r = a / base
        print("| %s | %.1f | %s (%.1f MB) | %.2f | <= 1.20 |" % (label, a / 1e6, what, base / 1e6, r))
        sparse_targets.append((label, "%.2f x the %s" % (r, what), "<= 1.20 x", "met" if r <= 1.2 else "not met"))
    print()
    print("| sparse target | measured | goal | verdict |")
    print("|---|---|---|---|")
    for t in sparse_targets:
        print("| %s | %s | %s | %s |" % t)
    print()
