#!/usr/bin/env python3
"""Random command lines for tarn, checked against independent oracles.

    scripts/fuzz-cli.py [--seconds N] [--runs N] [--seed N] [--short] TARN

Each run draws up to three names (regular files, an empty file, a
directory, a FIFO fed by a writer, /dev/null, /dev/full, missing paths, the
standard-stream name) and a few words of the option vocabulary (modes,
digests, buffer plans, misspellings), gives the run standard input from a
file, closed or /dev/null and sometimes a closed or full standard output or
error, and runs it in a scratch directory (a small tmpfs when run as root)
with a timeout. A run is flagged when it

  - ends by a signal or does not end in time (FIFOs are always fed, and no
    source is endless, so a run that hangs is a fault),
  - leaves a sanitizer report (the reports go to files of their own),
  - ends with a status other than 0, 1, 2 or 12 (the partition dumps keep
    their own statuses),
  - writes outside the scratch directory, or makes a file named "-", "con"
    or "CON",
  - prints a digest of a regular source that differs from Python's hashlib,
  - reports a copy as done (status 0) whose target differs from the source
    (the copied range for -a), or
  - says "no differences" of two regular sources that differ (other than
    one being the start of the other, which is reported as "smaller"), or
    "different" of two that are equal, or exits 0/1 against the contents.

Prints each flagged run as a shell command that repeats it, and a summary;
exits 1 when any run was flagged. --short is the bounded mode for CI.
"""
import argparse
import errno
import hashlib
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

DIGESTS = {  # option word -> hashlib name (None: no oracle here)
    "-md2": None, "-md4": None, "-md5": "md5", "-sha1": "sha1", "-sha224": "sha224",
    "-sha256": "sha256", "-sha384": "sha384", "-sha512": "sha512",
    "-sha512-256": None, "-sha3-256": "sha3_256", "-sha3-512": "sha3_512",
    "-blake2b": "blake2b", "-blake2s": "blake2s", "-xxh128": None,
}
MODES = ["-Write", "-n", "-c", "-p", "-q", "-v", "-l", "-a", "-r", "-t", "-L", "-O", "-OO",
         "-check", "-verify", "-cmp", "-quiet", "-verbose", "-peak", "-compare", "-prefix",
         "-bytes=1000", "-bytes=2M", "-bytes=3m"]
PLANS = ["-P0", "-P1", "-P3", "-P9", "-PA", "-PB", "-2", "-31", "-40", "-?1", "-12", "-99"]
ODD = ["-sha265", "-write", "--help", "-h", "--version", "-x", "-P", "-", "con", "-?", "-1"]
BENCH = ["-b", "-B"]
FIRST_ONLY = ["-mbr", "-gpt", "--help", "--version"]


def build_files(scratch, rng):
    mid = rng.randbytes(3 * 1024 * 1024 + rng.randrange(0, 70000))
    diff = bytearray(mid)
    diff[rng.randrange(len(diff))] ^= 0x5A
    files = {
        "small.bin": rng.randbytes(rng.randrange(1, 5000)),
        "mid.bin": mid,
        "same.bin": mid,
        "diff.bin": bytes(diff),
        "short.bin": mid[: len(mid) // 2],
        "empty.bin": b"",
    }
    for name, data in files.items():
        with open(os.path.join(scratch, name), "wb") as f:
            f.write(data)
    os.mkdir(os.path.join(scratch, "sub"))
    os.mkfifo(os.path.join(scratch, "fifo"))
    return files


def clear(scratch):
    for name in os.listdir(scratch):
        path = os.path.join(scratch, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


class FifoFeeder(threading.Thread):
    """Feeds `data` into the FIFO whenever a reader opens it, until stopped."""

    def __init__(self, path, data):
        super().__init__(daemon=True)
        self.path, self.data, self.stop = path, data, threading.Event()

    def run(self):
        # One writer, once: a reader that has taken all the data sees the
        # end of the stream.
        while not self.stop.is_set():
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno in (errno.ENXIO, errno.ENOENT):
                    time.sleep(0.01)
                    continue
                return
            try:
                os.set_blocking(fd, True)
                view = memoryview(self.data)
                while view and not self.stop.is_set():
                    view = view[os.write(fd, view[:65536]):]
            except OSError:
                pass
            finally:
                os.close(fd)
            return


def draw_command(rng, bench_allowed):
    names = ["small.bin", "mid.bin", "same.bin", "diff.bin", "short.bin", "empty.bin", "sub",
             "fifo", "/dev/null", "missing.bin", "nodir/out.bin", "-", "out.bin",
             "out.bin", "con"]
    words = []
    if rng.random() < 0.04:
        words.append(rng.choice(FIRST_ONLY))
    for _ in range(rng.choice([0, 1, 1, 2, 2, 2, 3])):
        words.append(rng.choice(names))
    options = MODES + list(DIGESTS) + ODD + (BENCH if bench_allowed else [])
    for _ in range(rng.choice([0, 1, 1, 2, 3, 4])):
        words.append(rng.choice(options))
    # One buffer plan at most: plans add up, and two large ones ask for tens
    # of GiB that a root process then tries to lock page by page.
    if rng.random() < 0.4:
        words.append(rng.choice(PLANS))
    if rng.random() < 0.1 and len(words) > 1:
        rng.shuffle(words)
    # The FIFO is fed once per run: read by one handle at most, and never a
    # target (a FIFO without a reader blocks its writer, as it would any
    # program's).
    named = [w for w in words if w == "fifo"]
    writes = {"-Write", "-n", "-normalize", "-b", "-B", "-bench"} & set(words)
    if len(named) > 1 or (named and writes and words.index("fifo") != 0) or \
            (named and {"-b", "-B", "-bench"} & set(words)):
        return draw_command(rng, bench_allowed)
    return words


def draw_streams(rng):
    stdin = rng.choice(["mid.bin", "mid.bin", "small.bin", "closed", "/dev/null"])
    stdout = rng.choice(["pipe"] * 8 + ["closed", "/dev/full"])
    stderr = rng.choice(["pipe"] * 8 + ["closed", "/dev/full"])
    return stdin, stdout, stderr


def digest_lines(text):
    """(hex, name) of plain ("hex  name") and tagged ("TAG (name) = hex") lines."""
    found = []
    for line in text.splitlines():
        m = re.fullmatch(r"([0-9a-f]{32,128})  (.+)", line)
        if m:
            found.append((m.group(1), m.group(2)))
            continue
        m = re.fullmatch(r"[A-Za-z0-9-]+ \((.+)\) = ([0-9a-f]{32,128})", line)
        if m:
            found.append((m.group(2), m.group(1)))
    return found


def oracle_digests(data, words):
    """hashlib digests of data for the digest options among words (SHA-1
    when there is none), and the hexadecimal lengths of the named digests
    that have no oracle here."""
    named = [w.lower() for w in words if w.lower() in DIGESTS] or ["-sha1"]
    out, unknown = set(), set()
    for option in set(named):
        if DIGESTS[option]:
            out.add(hashlib.new(DIGESTS[option], data).hexdigest())
        else:
            unknown.add({"-md2": 32, "-md4": 32, "-sha512-256": 64, "-xxh128": 32}[option])
    return out, unknown


def byte_limit(words):
    """The limit of the last -bytes=N among words, or None."""
    limit = None
    for w in words:
        m = re.fullmatch(r"-bytes=([0-9]+)([kKmMgGtT]?)", w, re.IGNORECASE)
        if m:
            limit = int(m.group(1)) << (10 * " KMGT".index(m.group(2).upper() or " "))
    return limit


def shell_line(words, stdin, stdout, stderr, binary):
    q = lambda s: "'" + s.replace("'", "'\\''") + "'"
    line = " ".join([q(binary)] + [q(w) for w in words])
    line += " <&-" if stdin == "closed" else " <" + q(stdin)
    if stdout == "closed":
        line += " >&-"
    elif stdout != "pipe":
        line += " >" + q(stdout)
    if stderr == "closed":
        line += " 2>&-"
    elif stderr != "pipe":
        line += " 2>" + q(stderr)
    return line


def run_one(binary, scratch, logs, rng, files, timeout, bench_allowed):
    words = draw_command(rng, bench_allowed)
    stdin, stdout, stderr = draw_streams(rng)
    before = {n: d for n, d in files.items()}
    target_before = None
    feeder = FifoFeeder(os.path.join(scratch, "fifo"), files["mid.bin"])
    feeder.start()

    def child_setup():
        os.setsid()
        for fd, how in ((0, stdin), (1, stdout), (2, stderr)):
            if how == "closed":
                os.close(fd)
            elif how != "pipe" and fd != 0:
                nfd = os.open(how, os.O_WRONLY)
                os.dup2(nfd, fd)
                os.close(nfd)

    stdin_f = None if stdin == "closed" else open(
        stdin if stdin.startswith("/") else os.path.join(scratch, stdin), "rb")
    env = dict(os.environ)
    log = os.path.join(logs, "san")
    env["ASAN_OPTIONS"] = "allocator_may_return_null=1:detect_leaks=1:log_path=" + log
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:log_path=" + log
    env["TSAN_OPTIONS"] = "halt_on_error=1:log_path=" + log
    start = time.monotonic()
    proc = subprocess.Popen([binary] + words, cwd=scratch, env=env, stdin=stdin_f,
                            stdout=subprocess.PIPE if stdout == "pipe" else None,
                            stderr=subprocess.PIPE if stderr == "pipe" else None,
                            preexec_fn=child_setup)
    timed_out = False
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        timed_out = True
    feeder.stop.set()
    feeder.join(2)
    if stdin_f:
        stdin_f.close()
    elapsed = time.monotonic() - start
    out = out or b""
    err = err or b""
    text = (out + err).decode("utf-8", "replace")
    status = proc.returncode

    faults = []
    if timed_out:
        faults.append("did not end within %d s" % timeout)
    elif status < 0:
        faults.append("ended by signal %d" % -status)
    dump = bool(words) and words[0] in ("-mbr", "-gpt")
    if not timed_out and status >= 0 and status not in (0, 1, 2, 12) and not dump:
        faults.append("status %d" % status)
    for name in os.listdir(logs):
        with open(os.path.join(logs, name), errors="replace") as f:
            faults.append("sanitizer report: " + f.read()[:2000])
        os.unlink(os.path.join(logs, name))
    for odd in ("-", "con", "CON"):
        if os.path.lexists(os.path.join(scratch, odd)):
            faults.append("made a file named %r" % odd)

    # The sources as -bytes=N takes them: their first N bytes.
    limit = byte_limit(words)
    before = {n: d[:limit] if limit else d for n, d in before.items()}

    # With -prefix the second source's digest covers the length of the first
    # when that is a regular file named first (a stream's length is unknown);
    # a third name is the log.
    named = [w for w in words if not w.startswith("-") or w == "-"]
    if "-prefix" in words and len(named) >= 2 and words[:2] == named[:2] and \
            named[0] in before and named[1] in before and named[0] != named[1]:
        before = dict(before)
        before[named[1]] = before[named[1]][: len(before[named[0]])]

    # Digests of regular sources against hashlib.
    oracle = {}
    # A resumed copy digests only the part it copies (the digest of the
    # rest of the source, under its name): no oracle for that here.
    resumed = bool({"-r", "-resume"} & set(words))
    for hexd, name in digest_lines(text):
        if name in before and not resumed:
            if name not in oracle:
                oracle[name] = oracle_digests(before[name], words)
            digests, unknown = oracle[name]
            known = {d for d in digests if len(d) == len(hexd)}
            if known and hexd not in known and len(hexd) not in unknown:
                faults.append("digest %s of %s matches no oracle" % (hexd, name))

    # Copies and comparisons of two regular files named first.
    names = [w for w in words if not w.startswith("-") or w == "-"]
    opts = set(words) - set(names)
    lead = words[: len(names)] == names  # names before the options, as the tool reads them
    # Words that look like options but are none count as names to the tool
    # ("-P" alone, misspellings), so such a run is no two-name copy or compare.
    if (set(ODD) - {"-", "con", "-?", "-1"}) & opts:
        lead = False
    if lead and len(names) >= 2 and not timed_out:
        src, dst = names[0], names[1]
        if "-Write" in opts and "-n" not in opts and status == 0 and src in before and \
                not ({"-b", "-B", "-a", "-r", "-verify"} & opts) and dst in ("out.bin",):
            with open(os.path.join(scratch, dst), "rb") as f:
                got = f.read()
            if got != before[src]:
                faults.append("copy reported done but %s differs from %s (%d vs %d bytes)"
                              % (dst, src, len(got), len(before[src])))
        compare = not ({"-Write", "-n", "-b", "-B", "-check"} & opts) and \
            not any(o in DIGESTS for o in opts) and "-p" not in opts and "-peak" not in opts
        if compare and src in before and dst in before and len(names) == 2:
            first, second = before[src], before[dst]
            if "-prefix" in opts:
                second = second[: len(first)]  # compared as far as the first goes
            equal = first == second
            a, b = sorted((first, second), key=len)
            # A source that is the start of the other: no differences in
            # what both have, and the shorter one is named.
            prefix = b.startswith(a) and "!! file is smaller [" in text
            if "++ no differences encountered." in text and not (equal or prefix):
                faults.append("no differences reported for sources that differ")
            if "!! files are different." in text and equal:
                faults.append("differences reported for equal sources")
            if status == 0 and not equal:
                faults.append("status 0 for sources that differ")
            if status == 1 and equal:
                faults.append("status 1 for equal sources")
    return words, (stdin, stdout, stderr), status, elapsed, faults


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("tarn")
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--runs", type=int, default=0, help="stop after this many runs (0: no limit)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--timeout", type=int, default=20, help="seconds per run")
    ap.add_argument("--short", action="store_true", help="the bounded CI mode: 25 s")
    args = ap.parse_args()
    if args.short:
        args.seconds = min(args.seconds, 25)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    binary = os.path.abspath(args.tarn)

    parent = tempfile.mkdtemp(prefix="tarn-fuzz-")
    scratch = os.path.join(parent, "scratch")
    logs = tempfile.mkdtemp(prefix="tarn-fuzz-logs-")
    os.mkdir(scratch)
    mounted = False
    if os.geteuid() == 0 and shutil.which("mount"):
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", scratch],
                                 stderr=subprocess.DEVNULL).returncode == 0
    # Without a small file system of its own, a write benchmark (-b, -B)
    # would fill the disk the scratch directory is on: left out then.
    print("fuzz-cli: seed %d, %s, scratch %s%s" % (seed, binary, scratch,
          " (tmpfs)" if mounted else " (no tmpfs: write benchmarks left out)"), flush=True)
    flagged = 0
    runs = 0
    deadline = time.monotonic() + args.seconds
    try:
        while time.monotonic() < deadline and (args.runs == 0 or runs < args.runs):
            clear(scratch)
            files = build_files(scratch, rng)
            words, streams, status, elapsed, faults = run_one(
                binary, scratch, logs, rng, files, args.timeout, mounted)
            runs += 1
            outside = sorted(set(os.listdir(parent)) - {"scratch"})
            if outside:
                faults.append("wrote outside the scratch directory: %s" % outside)
                for name in outside:
                    p = os.path.join(parent, name)
                    shutil.rmtree(p) if os.path.isdir(p) else os.unlink(p)
            if faults:
                flagged += 1
                print("FLAGGED (status %s, %.1f s): cd <scratch> && %s" %
                      (status, elapsed, shell_line(words, *streams, binary)))
                for f in faults:
                    print("    " + f)
                sys.stdout.flush()
    finally:
        clear(scratch)
        if mounted:
            subprocess.run(["umount", scratch])
        shutil.rmtree(parent, ignore_errors=True)
        shutil.rmtree(logs, ignore_errors=True)
    print("fuzz-cli: %d runs, %d flagged (seed %d)" % (runs, flagged, seed))
    return 1 if flagged else 0


if __name__ == "__main__":
    sys.exit(main())
