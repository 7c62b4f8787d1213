"""Power cuts against a disk that caches writes, replayed from a record.

The board's install disk can advertise a volatile write cache and record
every write and flush the guest sends it, in order, in the dm-log-writes
format (QEMU's blklogwrites driver: Board.boot(logged=...)). A device's
SD card or eMMC keeps, at a power cut, everything written before the last
flush it completed, and any part of what came after. This module rebuilds
the disk at such moments from the record: at every flush (all before it
durable, nothing after) and at random points between flushes (a random
half of the writes since the last flush kept as well), each as an image of
its own for the board to mount and list; and runs the whole of it
(replayed_cuts): the recorded update, the rebuilt disks, their check.
"""

import random
import re
import struct
import subprocess

from .board import BoardError, make_disk, read_results, results_disk
from .sweep import (SWEEP_COMMIT, check_file_system, classify, release_level,
                    repair_file_system)

MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
ENTRY = struct.Struct("<QQQQ")
SUPER = struct.Struct("<QQQI")


class Record:
    """The writes and flushes of one recorded run: entries as (sector,
    sectors, flags, where the data starts in the record), and the size of a
    sector."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as log:
            magic, version, count, self.sector_size = SUPER.unpack(log.read(SUPER.size))
            if magic != MAGIC or version != 1:
                raise ValueError(f"{path} is not a dm-log-writes record")
            self.entries = []
            position = self.sector_size
            for _ in range(count):
                log.seek(position)
                sector, sectors, flags, _ = ENTRY.unpack(log.read(ENTRY.size))
                position += self.sector_size
                self.entries.append((sector, sectors, flags, position))
                if not flags & DISCARD:
                    position += sectors * self.sector_size

    def flushes(self):
        """The indices of the flush entries, in order."""
        return [i for i, (_, _, flags, _) in enumerate(self.entries) if flags & FLUSH]

    def apply(self, image, indices):
        """Writes the data of each entry of indices into image, in order."""
        with open(self.path, "rb") as log, open(image, "r+b") as disk:
            for index in indices:
                sector, sectors, flags, data = self.entries[index]
                if flags & (FLUSH | DISCARD | MARK) or not sectors:
                    continue
                log.seek(data)
                disk.seek(sector * self.sector_size)
                disk.write(log.read(sectors * self.sector_size))


def copy(source, target):
    subprocess.run(["cp", "--sparse=always", str(source), str(target)], check=True)


def cut_points(record, seed, random_per_gap=1, most=None):
    """The power cuts to rebuild the disk at, in the order of the run: one at
    every flush of record, and random_per_gap random points before the first
    and between each flush and the next, each as (its name, the number of
    the flush it follows or -1 before the first, the writes after that flush
    it keeps (a random half of them) or None at the flush itself). With
    most, as many as that, spread over the run."""
    rng = random.Random(seed)
    flushes = record.flushes()
    points = []
    # Before the first flush, the disk may have written back any part of
    # what it was sent.
    gap = list(range(0, flushes[0] if flushes else len(record.entries)))
    for _ in range(random_per_gap if gap else 0):
        kept = sorted(rng.sample(gap, len(gap) // 2))
        points.append((f"before the first flush, {len(kept)} of the first {len(gap)} writes",
                       -1, kept))
    for number, flush in enumerate(flushes):
        points.append((f"flush {number + 1} of {len(flushes)}", number, None))
        following = flushes[number + 1] if number + 1 < len(flushes) else len(record.entries)
        gap = list(range(flush + 1, following))
        for _ in range(random_per_gap if gap else 0):
            kept = sorted(rng.sample(gap, len(gap) // 2))
            points.append((f"after flush {number + 1}, {len(kept)} of the next "
                           f"{len(gap)} writes", number, kept))
    if most and len(points) > most:
        # Half at flushes and half between, each half spread over the run:
        # one stride over the whole list, which alternates the two kinds,
        # can fall on one kind alone.
        at_flushes = [index for index, (name, _, _) in enumerate(points) if at_a_flush(name)]
        between = [index for index, (name, _, _) in enumerate(points) if not at_a_flush(name)]
        wanted = min(len(at_flushes), max((most + 1) // 2, most - len(between)))
        chosen = set(spread(at_flushes, wanted)) | set(spread(between, most - wanted))
        points = [point for index, point in enumerate(points) if index in chosen]
    return points


class Rebuilder:
    """Rebuilds the disk at cut_points(), one image at a time and in the
    order of the run, from base (the disk before the recorded run): a disk
    advanced flush by flush, copied for each point, with the point's kept
    writes on top."""

    def __init__(self, base, record, out):
        self.record = record
        self.flushes = record.flushes()
        self.running = out / "running.img"
        copy(base, self.running)
        self.number = -1
        self.done = 0

    def build(self, point, path):
        _name, number, kept = point
        while self.number < number:
            self.number += 1
            flush = self.flushes[self.number]
            self.record.apply(self.running, range(self.done, flush))
            self.done = flush + 1
        copy(self.running, path)
        if kept:
            self.record.apply(path, kept)
        return path

    def close(self):
        self.running.unlink(missing_ok=True)


def at_a_flush(name):
    """Whether the point cut_points() named so is the disk at a flush (not
    a random point between flushes)."""
    return name.startswith("flush ")


def spread(indices, count):
    """count of indices, evenly spread over them, the first among them."""
    return [indices[i * len(indices) // count] for i in range(count)]


# How many rebuilt disks one check boot mounts.
PER_BOOT = 8


def update_times(reports):
    """When the recorded update started and ended (the guest's "updating"
    and "shutdown" reports) and when the install disk completed each flush,
    in the kernel's seconds since boot: (start, end, [flush times])."""
    def stamp(report):
        return float(report.split("t=", 1)[1].split()[0])
    start = end = None
    flushes = []
    for _, report in reports:
        if report.startswith("updating "):
            start = stamp(report)
        elif report.startswith("shutdown "):
            end = stamp(report)
        elif report.startswith("flush t="):
            flushes.append(stamp(report))
    return start, end, flushes


def mixed_seconds(rows, times, flushes):
    """How many seconds of the update a cut would have left a mix of the
    two releases (or a damaged file), and how long the update took: each
    stretch from one flush to the next counts as mixed when the disk at its
    flush, or at the random point after it, held a mix (an upper bound: a
    cut in that stretch keeps the flush's disk and any part of what came
    after). times as update_times() gives them: the trace ends when the
    reboot ends the guest's processes, so the last flushes of the record
    (the reboot's own, after the shutdown began) may have no time of their
    own, and take the shutdown's. None where the trace reported more
    flushes than the record holds."""
    start, end, stamps = times
    if start is None or end is None or len(stamps) > flushes:
        return None
    stamps = stamps + [max([end, *stamps])] * (flushes - len(stamps))
    mixed_after = set()
    for name, counts, *_ in rows:
        if release_level(counts) == "mix" or counts["damaged"]:
            after = re.search(r"flush (\d+)", name)
            mixed_after.add(int(after.group(1)) - 1 if after else -1)
    mixed = 0.0
    # The stretch before the first flush is number -1.
    for number, at in enumerate([start, *stamps], -1):
        following = stamps[number + 1] if number + 1 < len(stamps) else end
        if number in mixed_after:
            mixed += max(0.0, min(following, end) - max(at, start))
    return mixed, end - start


def replayed_cuts(board, fs, installed, staged, files, mount_options=(), most=None,
                  per_boot=PER_BOOT, side_by_side=3, seed=2026, commit=SWEEP_COMMIT,
                  random_per_gap=1, **options):
    """An update from the tree installed to staged (files as sweep_trees()
    gives them) on a disk that caches writes and records them, run to its
    reboot, with the file system committing every SWEEP_COMMIT seconds;
    then the disk rebuilt at every flush of the record and at random_per_gap
    random points after each (with most, as many as that, spread over the
    update), each checked and repaired first where the file system has no
    journal (repair_file_system), then mounted on the board as the next
    boot would, with the boot step run, per_boot disks a boot and
    side_by_side boots at a time; each is built just before its boot and
    removed after it. Options reach Board.boot. Returns (the flushes the
    update's record holds, a row per rebuilt disk: (its name, counts,
    damaged, leftovers, (fsck status, its last line), (what the boot step
    did: finished, removed or nothing, and its seconds)), as classify() and
    check_file_system() give them, and (seconds a
    cut would leave a mix, seconds of the update) as mixed_seconds() gives
    them). commit is how often the file system commits (None: its own
    default)."""
    work = board.work
    pristine = make_disk(work / f"{fs}-pristine.img", fs, installed, size=128 << 20)
    disk, log = work / f"{fs}-install.img", work / f"{fs}-writes.log"
    copy(pristine, disk)
    boot = board.boot("cut", {"install": disk}, staging=staged, fs=fs,
                      mount_options=mount_options, commit=commit,
                      logged={"install": log}, flushtimes=1, **options)
    try:
        if boot.wait_restarted(300) != 0:
            raise BoardError(f"{fs}: the recorded update did not end in a reboot")
    finally:
        boot.close()
    times = update_times(boot.reports())
    disk.unlink()
    record = Record(log)
    points = cut_points(record, seed=seed, random_per_gap=random_per_gap, most=most)
    rebuilder = Rebuilder(pristine, record, work)
    pristine.unlink()
    rows = []
    try:
        chunks = [points[first:first + per_boot] for first in range(0, len(points), per_boot)]
        for wave in range(0, len(chunks), side_by_side):
            checks = []
            try:
                for number, chunk in enumerate(chunks[wave:wave + side_by_side], wave):
                    images = [rebuilder.build(point, work / f"{fs}-cut{number}-{slot}.img")
                              for slot, point in enumerate(chunk)]
                    for image in images:
                        repair_file_system(image, fs)
                    results = results_disk(work / f"{fs}-results{number}.img")
                    checks.append((chunk, images, results, board.boot(
                        "replayed", {"results": results,
                                     **{f"img{i}": path for i, path in enumerate(images)}},
                        fs=fs, mount_options=mount_options)))
                for chunk, images, results, check in checks:
                    check.report(rf"replayed done count={len(chunk)}", 600)
                    if check.wait_powered_down(120) != 0:
                        raise BoardError(f"{fs}: a check of replayed disks did not power down")
                    steps = [(re.search(r"did=(\S+)", text).group(1),
                              float(re.search(r"took=(\S+)", text).group(1)))
                             for _, text in check.reports() if text.startswith("boot step ")]
                    for slot, ((name, _, _), image) in enumerate(zip(chunk, images)):
                        counts, damaged, leftovers = classify(files, read_results(results, slot))
                        rows.append((name, counts, damaged, leftovers,
                                     check_file_system(image, fs),
                                     steps[slot] if slot < len(steps) else None))
                        image.unlink()
                    results.unlink()
            finally:
                for _, images, _, check in checks:
                    check.close()
                    for image in images:
                        image.unlink(missing_ok=True)
    finally:
        rebuilder.close()
        log.unlink()
    return len(record.flushes()), rows, mixed_seconds(rows, times, len(record.flushes()))
