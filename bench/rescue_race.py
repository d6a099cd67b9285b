#!/usr/bin/env python3
"""Side-by-side rescue of a failing disk: tarn's passes over a live map next
to ddrescue -d -r3, each on its own copy of the fault fixture (a FUSE file
with unreadable ranges whose failing reads take --bad-delay ms) behind a
read-only loop device, both started at the same moment.

Reports, for each: the good bytes the target holds at 10 s and 30 s (whole
sectors equal to the source's, outside the unreadable ranges), the total
time, the good bytes lost at the end, and whether the map's bad areas are
exactly the unreadable sectors; then the targets.

  rescue_race.py --tarn PATH --fixture PATH [--dir DIR] [--bad-delay MS]
                 [--size BYTES] [--tarn-args ARGS]
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

SECTOR = 512
MiB = 1 << 20


def bad_ranges(size):
    """4 KiB at 0x144B000, 1 MiB at 0x6580000 (across a 2 MiB boundary), 64
    scattered sectors in 180-184 MiB."""
    bad = [(0x144B000, 4096), (0x6580000, MiB)]
    rnd = random.Random(184)
    sectors = sorted(rnd.sample(range(180 * MiB // SECTOR, 184 * MiB // SECTOR), 64))
    bad += [(s * SECTOR, SECTOR) for s in sectors]
    return [(a, n) for a, n in bad if a + n <= size]


def bad_sectors(bad):
    out = set()
    for a, n in bad:
        for s in range(a // SECTOR, (a + n + SECTOR - 1) // SECTOR):
            out.add(s)
    return out


def good_held(target, truth, bad_set):
    """Bytes of whole good sectors the target holds equal to the source's."""
    try:
        with open(target, 'rb') as f:
            data = f.read()
    except OSError:
        return 0
    held = 0
    step = 64 * 1024
    for base in range(0, min(len(data), len(truth)), step):
        if data[base:base + step] == truth[base:base + step]:
            first = base // SECTOR
            held += sum(SECTOR for s in range(first, first + step // SECTOR) if s not in bad_set)
            continue
        for at in range(base, min(base + step, len(data)), SECTOR):
            if at // SECTOR in bad_set:
                continue
            if data[at:at + SECTOR] == truth[at:at + SECTOR]:
                held += min(SECTOR, len(truth) - at)
    return held


def map_bad(path):
    """The '-' areas of a mapfile as a set of sectors."""
    out = set()
    seen_current = False
    try:
        lines = open(path).read().splitlines()
    except OSError:
        return None
    for line in lines:
        if not line.strip() or line.startswith('#'):
            continue
        if not seen_current:
            seen_current = True
            continue
        pos, size, status = line.split()[:3]
        if status == '-':
            pos, size = int(pos, 0), int(size, 0)
            out.update(range(pos // SECTOR, (pos + size) // SECTOR))
    return out


class Contender:
    def __init__(self, name, work, fixture, image, bad, delay):
        self.name = name
        self.work = work
        self.mnt = os.path.join(work, 'mnt')
        os.makedirs(self.mnt, exist_ok=True)
        args = [fixture, '--image=' + image, '--bad-delay-ms=%d' % delay]
        args += ['--bad=%d:%d' % r for r in bad]
        self.fs = subprocess.Popen(args + [self.mnt, '-f'], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(os.path.join(self.mnt, 'disk.img')):
                break
            time.sleep(0.05)
        self.loop = subprocess.check_output(
            ['losetup', '-f', '--show', '-r', os.path.join(self.mnt, 'disk.img')], text=True).strip()
        self.target = os.path.join(work, 'target.img')
        self.proc = None
        self.seconds = None
        self.samples = {}

    def start(self, command):
        self.started = time.monotonic()
        self.log = open(os.path.join(self.work, 'run.log'), 'w')
        self.proc = subprocess.Popen(command, cwd=self.work, stdout=self.log, stderr=self.log)

    def poll(self):
        if self.seconds is None and self.proc.poll() is not None:
            self.seconds = time.monotonic() - self.started
        return self.seconds is not None

    def close(self):
        subprocess.call(['losetup', '-d', self.loop])
        subprocess.call(['fusermount3', '-u', self.mnt])
        self.fs.wait()


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--tarn', required=True)
    p.add_argument('--fixture', required=True)
    p.add_argument('--dir', default=None)
    p.add_argument('--bad-delay', type=int, default=100)
    p.add_argument('--size', type=int, default=256 * MiB)
    p.add_argument('--tarn-args', default='-Write -map -retry')
    a = p.parse_args()

    work = tempfile.mkdtemp(prefix='tarn-rescue-', dir=a.dir)
    image = os.path.join(work, 'source.img')
    truth = os.urandom(a.size)
    with open(image, 'wb') as f:
        f.write(truth)
    bad = bad_ranges(a.size)
    bad_set = bad_sectors(bad)
    good_total = a.size - sum(min(SECTOR, a.size - s * SECTOR) for s in bad_set)
    print('source: %d bytes, %d unreadable in %d sectors, %d good; failing reads take %d ms'
          % (a.size, a.size - good_total, len(bad_set), good_total, a.bad_delay))

    t = Contender('tarn', os.path.join(work, 'tarn'), a.fixture, image, bad, a.bad_delay)
    d = Contender('ddrescue', os.path.join(work, 'ddrescue'), a.fixture, image, bad, a.bad_delay)
    try:
        t.start([a.tarn, t.loop, t.target] + a.tarn_args.split())
        d.start(['ddrescue', '-d', '-r3', d.loop, d.target, os.path.join(d.work, 'map.txt')])
        # Both are polled every time, so that each one's end is timed.
        def both_done():
            return all([t.poll(), d.poll()])

        for mark in (10, 30):
            while time.monotonic() - t.started < mark and not both_done():
                time.sleep(0.05)
            for c in (t, d):
                c.samples[mark] = good_held(c.target, truth, bad_set)
        while not both_done():
            time.sleep(0.05)
        print()
        print('%-10s %14s %14s %10s %14s %s' % ('', 'good at 10 s', 'good at 30 s', 'time s',
                                                 'good lost', 'map bad = truth'))
        results = {}
        for c, map_path in ((t, os.path.join(t.work, 'tarn-map.txt')),
                            (d, os.path.join(d.work, 'map.txt'))):
            end = good_held(c.target, truth, bad_set)
            mb = map_bad(map_path)
            results[c.name] = (c.samples[10], c.samples[30], c.seconds, good_total - end, mb == bad_set)
            print('%-10s %14d %14d %10.1f %14d %s (exit %d)' % (
                c.name, c.samples[10], c.samples[30], c.seconds, good_total - end,
                'yes' if mb == bad_set else 'no', c.proc.returncode))
        rt, rd = results['tarn'], results['ddrescue']
        print()
        print('targets: good at 10 s >= ddrescue: %s; at 30 s: %s; 0 good lost: %s; time <= 1.0 x '
              'ddrescue: %s (%.2f x); map bad areas = unreadable sectors: %s' % (
                  'met' if rt[0] >= rd[0] else 'missed', 'met' if rt[1] >= rd[1] else 'missed',
                  'met' if rt[3] == 0 else 'missed', 'met' if rt[2] <= rd[2] else 'missed',
                  rt[2] / rd[2] if rd[2] else 0.0, 'met' if rt[4] else 'missed'))
    finally:
        for c in (t, d):
            if c.proc and c.proc.poll() is None:
                c.proc.kill()
                c.proc.wait()
            c.close()
        subprocess.call(['rm', '-rf', work])


if __name__ == '__main__':
    sys.exit(main())
