#!/usr/bin/env python3
"""The updater on the emulated board against what a user would write instead.

    board_bench.py OUT_DIR BOARD_DIR [--rounds N] [--jobs N] [--readme README]
    board_bench.py OUT_DIR BOARD_DIR --again FS... [--rounds N] [--jobs N] [--readme README]
    board_bench.py OUT_DIR BOARD_DIR --floor [--rounds N] [--jobs N] [--readme README]
    board_bench.py OUT_DIR BOARD_DIR --write-out [--rounds N] [--jobs N] [--readme README]
    board_bench.py OUT_DIR BOARD_DIR --report-from board.json [--readme README]
    board_bench.py OUT_DIR BOARD_DIR --size-optimized SMALL USUAL [--rounds N] [--jobs N]
    board_bench.py OUT_DIR BOARD_DIR --before BEFORE USUAL COMMIT [--rounds N] [--jobs N]

The board (testbed/board) is a separate machine under qemu-system-arm; BOARD_DIR
holds its benchmark image (testbed/board/image.py --bench). Inside the guest,
with the install tree on its own disk (ext4, then f2fs), each contender
installs the same trees, the workstation benchmark's scaled to the board:
the updater, the updater with its flush made a no-op (so that the cost of
durability is a number), and shell scripts with the updater's commands
around GNU cp -r, busybox cp -r and rsync -r. A run is timed on the guest's
clock from its start to its reboot request, on a file system made afresh for
it, empty (fresh) or holding the previous release (replace); runs alternate
between contenders round by round. The updater's commands with no copy
between them are timed too, on the patch release: the floor under every
contender's time; the same commands around a read of every byte of both
trees: the floor under any copy that compares the staged bytes with the
installed ones; and around the changed files alone, rewritten in place, and
one sync: the floor under the bytes any copy that writes each changed file
whole leaves on the disk.

Then the power-cut sweep of the board tests is applied to each contender,
with the file system committing as often as there: the power is cut at 30,
55, 80 and 95 % of that contender's own time on the sweep tree, on the
guest's clock, and the next boot counts what each cut left old, new, absent
and damaged. The same sweep of the updater on vfat shows
what a cut can do there.

Writes OUT_DIR/board.json, OUT_DIR/board.md and OUT_DIR/board.png, and with
--readme the README's section between its bench-board markers; with
--report-from, only the reports, from an earlier run's results. With
--again, every run and sweep on the file systems named is measured anew
(each round in a boot of its own, side by side) into OUT_DIR/board.json's
earlier results, which say so, with the patch release's floors on the
others; with --floor, only those floors, on every file system; with
--write-out, only busybox cp -r with one sync after it against rsync -r
--fsync on the fresh and replace runs, on every file system. With
--size-optimized, only the updater against the same source optimised for
size, as the armel build is (SMALL, built for the board), on every tree but
the sweep's: OUT_DIR/size-optimized.md. With --before, only the updater
against itself as it was at COMMIT, before it compared bytes and overlapped
its flushes (BEFORE, built for the board), on a full replace in which every
file keeps its size and changes at its last byte (the compare's worst case),
the patch release and the software tree's replace: OUT_DIR/before.md.
"""

import argparse
import concurrent.futures
import dataclasses
import json
import os
import pathlib
import random
import re
import shutil
import statistics
import subprocess
import time


from report import (EMULATED_TIMES, RATIOS, measured, provenance, ratio_chart,
                    replace_section, scratch_in_memory)
from testbed.board.board import PREFIX, Board
from testbed.board.sweep import SWEEP_CUTS, sweep, sweep_trees

KiB = 1 << 10
MiB = 1 << 20
UPDATER = "kestrune-update"
WITHOUT_FLUSH = "kestrune-update-without-flush"
TOOLS = ("gnu-cp", "busybox-cp", "rsync", "rsync-fsync")
CONTENDERS = (UPDATER, WITHOUT_FLUSH, *TOOLS)
# The updater's commands (the services stopped, the remount, the reboot
# request) with no copy at all, timed on the patch release only: the part
# of every contender's time that no copy can save.
COMMANDS_ONLY = "commands-only"
# The same commands around a read of every byte of both trees, the installed
# one from its disk (mounted afresh, so nothing of it is cached), timed on
# the patch release too: what any copy that compares the staged bytes with
# the installed ones cannot do without.
READ_BOTH = "read-both"
# The same commands around the patch release's changed files alone, each
# rewritten whole in place by busybox cp, and one sync: the bytes on the
# disk that writing those files whole cannot do without (their data
# blocks and the file system's records of them), whatever the copy.
CHANGED_ALONE = "changed-alone"
FLOORS = (COMMANDS_ONLY, READ_BOTH, CHANGED_ALONE)
# The floors that leave no installed tree to check: they copy nothing.
COPY_NOTHING = (COMMANDS_ONLY, READ_BOTH)
# busybox cp -r with one sync after it, before the reboot request: the
# fastest copy here with its bytes made durable all at once, nothing
# ordered, timed with --write-out against rsync -r --fsync on every tree
# and mode but the patch release's and the sweep's (WRITE_OUT_RUNS): what
# a copy that keeps its promise across a power cut would cost if keeping
# its order cost nothing.
SYNCED = "busybox-cp-sync"
# The updater built optimised for size (as the armel build is), with
# --size-optimized: timed against the updater alone.
SMALL = "kestrune-update-small"
# The updater as it was before it left unchanged files alone and overlapped
# its flushes, with --before: timed against the updater alone.
BEFORE = "kestrune-update-before"
NAMES = {UPDATER: "kestrune-update", WITHOUT_FLUSH: "updater without flush",
         "gnu-cp": "GNU cp -r", "busybox-cp": "busybox cp -r", "rsync": "rsync -r",
         "rsync-fsync": "rsync -r --fsync", COMMANDS_ONLY: "the commands alone",
         SYNCED: "busybox cp -r and sync",
         READ_BOTH: "the commands and a read of both trees",
         CHANGED_ALONE: "the changed files alone, rewritten in place",
         SMALL: "updater optimised for size", BEFORE: "the updater before"}
# ext2 has no journal: there the copies are flushed the most careful way.
FILE_SYSTEMS = ("ext4", "f2fs", "ext2")
MODES = ("fresh", "replace")
# What share of a patch release's files differ from the installed release.
PATCH_SHARE = 0.05
# The software tree over itself with every file changed at its last byte: a
# full replace in which every file keeps its size, the worst case for a
# copy that compares bytes before it writes.
SAME_SIZE = "same-size"
# The shapes that stage the software tree over a copy of it with the files
# listed in SHAPE/changed changed at their last byte.
CHANGED_AT_THE_END = ("patch", SAME_SIZE)


# Trees: the workstation benchmark's, scaled to a board with 512 MiB -----

def software_tree(root, rng, tag):
    """Hundreds of small files and a few of a few MiB, in two dozen
    directories."""
    blob = (tag * (64 * 1024))[: 64 * 1024] + rng.randbytes(64 * 1024)
    dirs = [root / top / sub for top in ("bin", "lib", "share", "www") for sub in "abcdef"]
    for d in dirs:
        d.mkdir(parents=True)
    for i in range(240):
        size = int(rng.lognormvariate(8, 1.3)) % (64 * 1024)
        (dirs[i % len(dirs)] / f"file{i:03d}.dat").write_bytes(tag + blob[:size])
    for i in range(3):
        (dirs[i * 7] / f"big{i}.bin").write_bytes(tag + rng.randbytes((2 + i % 2) * MiB))


def metadata_tree(root, rng, tag):
    """2,000 files of at most 4 KiB."""
    blob = rng.randbytes(4096)
    for d in range(20):
        directory = root / f"d{d:02d}"
        directory.mkdir(parents=True)
        for i in range(100):
            (directory / f"f{i:03d}").write_bytes(tag + blob[:rng.randint(0, 4000)])


def bandwidth_tree(root, rng, tag):
    """Two files of 24 MiB."""
    root.mkdir(parents=True)
    block = rng.randbytes(MiB)
    for i in range(2):
        (root / f"image{i}.bin").write_bytes(tag + block * 24)


SHAPES = {"software": software_tree, "metadata": metadata_tree, "bandwidth": bandwidth_tree}
# Every timed run: each shape fresh and replacing its previous release; a
# patch release (the software tree over itself with a few files changed)
# and the power-cut sweep's tree, replacing only.
WRITE_OUT_RUNS = tuple((shape, mode) for shape in SHAPES for mode in MODES)
RUNS = (*WRITE_OUT_RUNS, ("patch", "replace"), ("sweep", "replace"))


def patch_release(new, listing, rng):
    """A patch release: the staged tree is new (the software tree), and the
    installed release before it is new with PATCH_SHARE of its files
    holding other bytes, the same length. The guest makes that release
    itself from new and the list of those files written to listing (one
    relative path a line), so that the board holds no second copy."""
    # The guest sets each one's last byte to 0xff.
    files = sorted(p for p in new.rglob("*") if p.is_file() and p.read_bytes()[-1:] != b"\xff")
    list_changed(new, listing, rng.sample(files, max(1, int(len(files) * PATCH_SHARE))))


def list_changed(new, listing, changed):
    """Writes the files changed, of the tree new, to listing: one path
    relative to new a line."""
    listing.parent.mkdir(parents=True, exist_ok=True)
    listing.write_text("".join(f"{p.relative_to(new)}\n" for p in sorted(changed)))


def staged_shape(shape):
    """The tree a shape stages: a shape changed at the end stages the
    software tree."""
    return "software" if shape in CHANGED_AT_THE_END else shape


def changed_bytes(trees, shape, mode):
    """The bytes of the staged files that the installed tree does not hold
    as they are."""
    if shape in CHANGED_AT_THE_END:
        new = trees / "software" / "new"
        return sum((new / line).stat().st_size
                   for line in (trees / shape / "changed").read_text().splitlines())
    new, old = trees / shape / "new", trees / shape / "old"
    total = 0
    for path in new.rglob("*"):
        if path.is_file():
            before = old / path.relative_to(new)
            if (mode == "fresh" or not before.is_file()
                    or before.read_bytes() != path.read_bytes()):
                total += path.stat().st_size
    return total


def lay_out_trees(top):
    """The staged trees for the timing boots, each SHAPE/new and SHAPE/old,
    and the power-cut sweep's; returns the sweep's files."""
    rng = random.Random(20261218)
    for shape, make in SHAPES.items():
        make(top / shape / "new", rng, b"new ")
        make(top / shape / "old", rng, b"old ")
    patch_release(top / "software" / "new", top / "patch" / "changed", rng)
    # Every file, after the patch release has taken what it takes of rng.
    list_changed(top / "software" / "new", top / SAME_SIZE / "changed",
                 [p for p in (top / "software" / "new").rglob("*") if p.is_file()])
    (top / "sweep" / "old").mkdir(parents=True)
    files = sweep_trees(top / "sweep" / "old", top / "sweep" / "new")
    # The installed release is a day older than the staged one, as on a
    # device; made in the same second, files of the same size would look
    # unchanged to rsync's quick check, which would then skip them.
    yesterday = time.time() - 86400
    for old in top.glob("*/old"):
        for path in old.rglob("*"):
            os.utime(path, (yesterday, yesterday), follow_symlinks=False)
    return files


# Runs ------------------------------------------------------------------

def timing_runs(board_dir, work, trees, fs, rounds, contenders=CONTENDERS, runs=RUNS, first=1):
    """({(contender, shape, mode): [seconds]}, {...: [bytes written to the
    install disk]}) from one boot on fs, of rounds first to first + rounds
    - 1; round 0, before them, is a warm-up, which checks each run's result,
    and is dropped. The contenders' order turns each round."""
    plan = []
    name = f"{fs}-{'-'.join(contenders)}-{first}"
    for round_number in (0, *range(first, first + rounds)):
        turn = round_number % len(contenders)
        order = contenders[turn:] + contenders[:turn]
        for shape, mode in runs:
            floor = FLOORS if shape == "patch" and UPDATER in contenders else ()
            plan += [(round_number, contender, shape, mode) for contender in order + floor]
    staging = work / f"timing-{name}"
    shutil.rmtree(staging, ignore_errors=True)
    subprocess.run(["cp", "-a", str(trees), str(staging)], check=True)
    # The warm-up round checks that each run installed the whole tree.
    (staging / "plan").write_text("".join(
        f"{c} {s} {m}{' check' if r == 0 and c not in COPY_NOTHING else ''}\n"
        for r, c, s, m in plan))
    disk = work / f"timing-{name}.img"
    with open(disk, "wb") as image:
        image.truncate(256 * MiB)
    board = Board(work / f"timing-{name}-boots", board_dir)
    boot = board.boot("bench", {"install": disk}, staging=staging, fs=fs)
    times, written = {}, {}
    index = -1
    try:
        for round_number, contender, shape, mode in plan:
            index, _, found = boot.wait_for(
                re.escape(PREFIX) + rf"bench contender={re.escape(contender)} shape={shape} "
                rf"mode={mode} seconds=([0-9.]+) written=(\d+)", 900, start=index + 1)
            print(f"  {fs} round {round_number}: {contender} {shape} {mode} "
                  f"{found.group(1)} s, {int(found.group(2)) / MiB:.1f} MiB written", flush=True)
            if round_number > 0:
                times.setdefault((contender, shape, mode), []).append(float(found.group(1)))
                written.setdefault((contender, shape, mode), []).append(int(found.group(2)))
        boot.wait_powered_down(300)
    finally:
        boot.close()
        shutil.rmtree(staging, ignore_errors=True)
    return times, written


def sweep_runs(board_dir, work, trees, files, fs, contender, duration):
    """The power-cut sweep of one contender on fs: a row per cut."""
    place = work / f"sweep-{fs}-{contender}"
    shutil.rmtree(place, ignore_errors=True)

    def at_share_of_its_time(boot, share):
        start = float(boot.report(r"contender .* started", 300)["t"])
        index = 0
        while True:
            index, _, tick = boot.wait_for(re.escape(PREFIX) + r"tick t=([0-9.]+)", 600,
                                           start=index + 1)
            if float(tick.group(1)) >= start + share * duration:
                return share

    rows = [{"cut_share": where, "counts": counts, "damaged": damaged[:20],
             "left": [state for _, state in leftovers], "fsck": fsck}
            for where, counts, damaged, leftovers, (fsck, _) in sweep(
                Board(place, board_dir), fs, trees / "sweep" / "old", trees / "sweep" / "new",
                files, at_share_of_its_time, mode="benchcut", contender=contender)]
    print(f"  swept {contender} on {fs}: damaged "
          f"{[row['counts']['damaged'] for row in rows]}", flush=True)
    return rows


def timing_in_parts(pool, board_dir, work, trees, fs, rounds, parts, contenders=CONTENDERS,
                    runs=RUNS):
    """The rounds of timing_runs split over parts boots side by side, each
    with its own warm-up; their results in round order."""
    shares = [rounds // parts + (1 if part < rounds % parts else 0) for part in range(parts)]
    starts = [1 + sum(shares[:part]) for part in range(parts)]
    futures = [pool.submit(timing_runs, board_dir, work, trees, fs, share, contenders, runs,
                           start)
               for share, start in zip(shares, starts) if share]

    def joined():
        times, written = {}, {}
        for future in futures:
            part_times, part_written = future.result()
            for key, values in part_times.items():
                times.setdefault(" ".join(key), []).extend(values)
            for key, values in part_written.items():
                written.setdefault(" ".join(key), []).extend(values)
        return times, written
    return joined


def measure(board_dir, work, rounds, jobs, file_systems=FILE_SYSTEMS, parts=1):
    """Every run and sweep on file_systems (and the updater's sweep on vfat
    when it measures them all), each file system's rounds over parts boots;
    the patch release's floors alone (the updater, busybox cp -r, rsync -r
    --fsync, the commands alone and the commands around a read of both
    trees) on the others."""
    trees = work / "trees"
    shutil.rmtree(trees, ignore_errors=True)
    files = lay_out_trees(trees)
    results = {**provenance(), "rounds": rounds, "timing": {},
               "written": {}, "sweep": {}, "floor": {}, "floor written": {},
               "files": {shape: sum(1 for p in (trees / staged_shape(shape) / "new").rglob("*")
                                    if p.is_file()) for shape, _ in RUNS},
               "bytes": {shape: sum(p.stat().st_size
                                    for p in (trees / staged_shape(shape) / "new").rglob("*")
                                    if p.is_file()) for shape, _ in RUNS},
               "changed": {f"{shape} {mode}": changed_bytes(trees, shape, mode)
                           for shape, mode in RUNS}}
    swept = [(fs, contender) for fs in file_systems for contender in (UPDATER, *TOOLS)]
    everything = tuple(file_systems) == FILE_SYSTEMS
    # vfat only for the updater's sweep: what a cut can do there.
    if everything:
        swept.append(("vfat", UPDATER))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        timing = {fs: timing_in_parts(pool, board_dir, work, trees, fs, rounds, parts)
                  for fs in file_systems}
        if everything:
            timing["vfat"] = timing_in_parts(pool, board_dir, work, trees, "vfat", 1, 1,
                                             (UPDATER,), (("sweep", "replace"),))
        floor = {fs: timing_in_parts(pool, board_dir, work, trees, fs, rounds, parts,
                                     (UPDATER, "busybox-cp", "rsync-fsync"),
                                     (("patch", "replace"),))
                 for fs in FILE_SYSTEMS if fs not in file_systems}
        for fs, joined in timing.items():
            results["timing"][fs], results["written"][fs] = joined()
        for fs, joined in floor.items():
            results["floor"][fs], results["floor written"][fs] = joined()
        cuts = {(fs, contender): pool.submit(
                    sweep_runs, board_dir, work, trees, files, fs, contender,
                    statistics.median(results["timing"][fs][f"{contender} sweep replace"]))
                for fs, contender in swept}
        for (fs, contender), future in cuts.items():
            results["sweep"].setdefault(fs, {})[contender] = future.result()
    return results


def measure_write_out(earlier, board_dir, work, rounds, jobs):
    """The earlier results with busybox cp -r, the same with a sync after
    it and rsync -r --fsync timed on every file system and WRITE_OUT_RUNS,
    each round in a boot of its own, as their "write-out" results."""
    trees = work / "trees"
    shutil.rmtree(trees, ignore_errors=True)
    lay_out_trees(trees)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        timing = {fs: timing_in_parts(pool, board_dir, work, trees, fs, rounds, rounds,
                                      ("busybox-cp", SYNCED, "rsync-fsync"), WRITE_OUT_RUNS)
                  for fs in FILE_SYSTEMS}
        results = dict(earlier)
        results["write-out"] = {fs: joined()[0] for fs, joined in timing.items()}
    results.setdefault("measured", {})["write-out floor"] = {**provenance(), "rounds": rounds}
    return results


def write_out_lines(results):
    """The report's part on the write-out floor, where it was measured: per
    file system and run, busybox cp -r and sync against rsync -r --fsync in
    the same rounds, beside the updater's own ratio to rsync -r --fsync from
    the timing runs."""
    floor = results.get("write-out")
    if not floor:
        return []
    when = results["measured"]["write-out floor"]
    lines = [f"The write-out floor (measured at {measured(when)}, {when['rounds']} rounds, each in "
             "a boot of its own): busybox cp -r with one sync after it, the fastest copy here "
             "with its bytes made durable all at once and nothing ordered, against rsync -r "
             "--fsync in the same rounds, and against busybox cp -r alone (what the sync "
             "costs it); beside them the updater's ratio to rsync -r --fsync in the timing "
             "runs above.", "",
             "| file system | tree | mode | busybox cp -r | busybox cp -r and sync | "
             "rsync -r --fsync | busybox cp -r and sync / rsync -r --fsync | "
             "busybox cp -r and sync / busybox cp -r | updater / rsync -r --fsync |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|"]
    for fs, by in floor.items():
        for shape, mode in WRITE_OUT_RUNS:
            cells = []
            for against in ("rsync-fsync", "busybox-cp"):
                per_round = round_ratios(by, SYNCED, against, shape, mode)
                cells.append(f"{median(per_round):.2f} ({spread(per_round)})")
            lines.append(
                f"| {fs} | {shape} | {mode} | "
                + " | ".join(f"{median(by.get(f'{c} {shape} {mode}', [])):.2f} s"
                             for c in ("busybox-cp", SYNCED, "rsync-fsync"))
                + f" | {' | '.join(cells)} | "
                f"{ratio(results['timing'].get(fs, {}), UPDATER, 'rsync-fsync', shape, mode):.2f} |")
    return lines + [""]


def measure_again(earlier, board_dir, work, rounds, jobs, file_systems):
    """The earlier results with every run and sweep on file_systems
    measured anew (rounds split over as many boots), and the patch
    release's floor on the others; which were measured when is kept."""
    again = measure(board_dir, work, rounds, jobs, file_systems, parts=rounds)
    results = dict(earlier)
    for key in ("timing", "written", "sweep"):
        results[key] = {**earlier[key], **again[key]}
    # A file system measured again has its floors in its timing runs now.
    for key in ("floor", "floor written"):
        results[key] = {**{fs: runs for fs, runs in earlier.get(key, {}).items()
                           if fs not in file_systems}, **again[key]}
    apart = results.setdefault("measured", {})
    if tuple(file_systems) == FILE_SYSTEMS:
        # Every run and sweep is of this date now; only what is measured
        # apart (the write-out floor) keeps its own.
        results["date"], results["rounds"] = again["date"], rounds
        results["commit"] = again["commit"]
        for fs in FILE_SYSTEMS:
            apart.pop(fs, None)
            apart.pop(f"{fs} floor", None)
        return results
    for fs in (*file_systems, *(f"{fs} floor" for fs in again["floor"])):
        apart[fs] = {"date": again["date"], "commit": again["commit"], "rounds": rounds}
    return results


def measure_against(board_dir, work, rounds, jobs, other, binary, runs, parts):
    """The updater against another build of it (binary, for the board,
    staged as the contender other) on runs and every file system, the
    rounds over parts boots; {fs: {"CONTENDER SHAPE MODE": [seconds]}}."""
    trees = work / "trees"
    shutil.rmtree(trees, ignore_errors=True)
    lay_out_trees(trees)
    shutil.copy2(binary, trees / other)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        timing = {fs: timing_in_parts(pool, board_dir, work, trees, fs, rounds, parts,
                                      (UPDATER, other), runs) for fs in FILE_SYSTEMS}
        return {fs: joined()[0] for fs, joined in timing.items()}


@dataclasses.dataclass(frozen=True)
class Against:
    """What the updater is timed against another build of it on, and how
    its report reads: the runs and what they are, the title, the option,
    what the other build is, and which of the two the ratio divides by
    which, with what a ratio over 1.0 means."""
    runs: tuple
    trees: str
    title: str
    option: str
    build: str
    ratio: tuple
    over: str


AGAINST = {
    SMALL: Against(tuple(run for run in RUNS if run[0] != "sweep"),
                   "the board benchmark's trees", "The updater optimised for size, on the board", "--size-optimized",
                   "the same source built as the armel build is, optimised for size without "
                   "unwind tables", (SMALL, UPDATER), "optimising for size costs time"),
    BEFORE: Against(((SAME_SIZE, "replace"), ("patch", "replace"), ("software", "replace")),
                    "a full replace of the software tree in which every file changed at its "
                    "last byte and kept its size (same-size: the updater's compare reads both "
                    "files whole before it copies the file), the patch release and the "
                    "software tree's replace",
                    "The updater against itself before it compared bytes, on the board",
                    "--before",
                    "the updater as it was before it left files holding the staged bytes "
                    "alone and overlapped its flushes", (UPDATER, BEFORE),
                    "the updater is slower than before"),
}


def against_report(timing, rounds, sizes, when, other, commit=""):
    """The report of measure_against's timing, the updater against other."""
    against = AGAINST[other]
    lines = [f"# {against.title}", "",
             f"Written by `bench/board_bench.py {against.option}` (`scripts/bench --board "
             f"{against.option}`), measured at {when}: the armhf updater as the board gets it "
             f"({sizes[UPDATER]:,} bytes) against {against.build} "
             f"({f'commit {commit}, ' if commit else ''}{sizes[other]:,} bytes), taking turns "
             f"in each of {rounds} rounds after a warm-up, on {against.trees}. Medians on the "
             "guest's clock; the "
             f"ratio is the median of per-round ratios (over 1.0: {against.over}), with the "
             f"lowest and highest round in brackets. The {EMULATED_TIMES}; the {RATIOS}.", "",
             f"| file system | tree | mode | updater | {NAMES[other]} | ratio |",
             "|---|---|---|---:|---:|---:|"]
    for fs, by in timing.items():
        for shape, mode in against.runs:
            if f"{UPDATER} {shape} {mode}" not in by:
                continue
            per_round = round_ratios(by, *against.ratio, shape, mode)
            lines.append(f"| {fs} | {shape} | {mode} | "
                         f"{median(by[f'{UPDATER} {shape} {mode}']):.2f} s | "
                         f"{median(by[f'{other} {shape} {mode}']):.2f} s | "
                         f"{median(per_round):.2f} ({min(per_round):.2f} to "
                         f"{max(per_round):.2f}) |")
    return "\n".join(lines) + "\n"


# Reports ---------------------------------------------------------------

def floor_timing(results, fs):
    """The newest runs that time the commands alone on fs, with the
    contenders that ran in the same rounds; None where there are none."""
    for timing in (results.get("floor", {}).get(fs, {}), results["timing"].get(fs, {})):
        if f"{COMMANDS_ONLY} patch replace" in timing:
            return timing
    return None


def floor_phrase(floor, where=""):
    """The commands alone in the runs floor: their time (where, as " on
    FS"), and its share of busybox cp -r's patch time in the same rounds."""
    return (f"{median(floor[f'{COMMANDS_ONLY} patch replace']):.2f} s{where}, "
            f"{ratio(floor, COMMANDS_ONLY, 'busybox-cp', 'patch', 'replace'):.2f} of busybox "
            "cp -r's patch time in the same rounds")


def read_phrase(floor, where=""):
    """The commands around a read of both trees in the runs floor: their
    time, and its share of busybox cp -r's and rsync -r --fsync's patch
    time in the same rounds; None where that was not timed."""
    if f"{READ_BOTH} patch replace" not in floor:
        return None
    return (f"{median(floor[f'{READ_BOTH} patch replace']):.2f} s{where}, "
            f"{ratio(floor, READ_BOTH, 'busybox-cp', 'patch', 'replace'):.2f} of busybox cp "
            f"-r's and {ratio(floor, READ_BOTH, 'rsync-fsync', 'patch', 'replace'):.2f} of "
            "rsync -r --fsync's patch time in the same rounds")


# What a read of both trees is the floor of.
READ_FLOOR = "the floor under any copy that compares the staged bytes with the installed ones"


def floor_written(results, fs):
    """The bytes written to the install disk in the runs floor_timing finds
    for fs."""
    timing = floor_timing(results, fs)
    if timing is not None and timing is results.get("floor", {}).get(fs):
        return results.get("floor written", {}).get(fs, {})
    return results.get("written", {}).get(fs, {})


def changed_phrase(results, fs, where=""):
    """What rewriting only the patch release's changed files wrote to fs's
    install disk, against the bytes that changed and what the updater
    wrote in the same rounds; None where that was not measured."""
    written = floor_written(results, fs)
    if f"{CHANGED_ALONE} patch replace" not in written:
        return None
    changed = results["changed"]["patch replace"]
    alone = median(written[f"{CHANGED_ALONE} patch replace"])
    ours = median(written[f"{UPDATER} patch replace"])
    return (f"{alone / KiB:.0f} KiB{where}, {alone / changed:.2f} times the "
            f"{changed / KiB:.0f} KiB that changed, against the updater's {ours / KiB:.0f} KiB "
            f"({ours / changed:.2f} times) in the same rounds")


# What rewriting the changed files alone is the floor of.
WRITE_FLOOR = ("the floor under the bytes written by any copy that writes each changed file "
               "whole")


def measured_again(results, key):
    """ ", measured again on DATE with N rounds" where key (a file system, or
    "FS floor") was measured after the rest."""
    when = results.get("measured", {}).get(key)
    return f", measured again at {measured(when)} with {when['rounds']} rounds" if when else ""


def median(values):
    return statistics.median(values) if values else float("nan")


def round_ratios(timing, ours, theirs, shape, mode):
    """The updater's time over the other's, round by round: both ran in the
    same round of the same boot, so what drifts from round to round weighs
    on both."""
    pairs = zip(timing.get(f"{ours} {shape} {mode}", []),
                timing.get(f"{theirs} {shape} {mode}", []))
    return [a / b for a, b in pairs if b > 0]


def ratio(timing, ours, theirs, shape, mode):
    return median(round_ratios(timing, ours, theirs, shape, mode))


def markdown(results):
    timing = results["timing"]
    lines = [f"Measured at {measured(results)} on the emulated board (Cortex-A15, one CPU, "
             f"512 MiB, disks with `cache=directsync`), {results['rounds']} rounds after a "
             "warm-up, the disk images in the host's memory; times are medians on the guest's "
             "clock from the start to the reboot request, ratios the median of per-round "
             "ratios updater/contender (under 1.0: the updater is faster). "
             "\"without flush\" is the same updater with its flush (`fdatasync`, `fsync`, "
             "`syncfs`, `sync_file_range`) made a no-op; the cost of the flush is "
             "their ratio, with the lowest and highest of "
             "the rounds in brackets: the same run varies that much from round to round under "
             "emulation, and a range wholly under 1.0 means the run with the flush was the faster "
             f"one in every round. The {EMULATED_TIMES}; the {RATIOS}.", ""]
    written = results.get("written", {})
    for fs in (fs for fs in FILE_SYSTEMS if fs in timing):
        lines += [f"Install tree on {fs}{measured_again(results, fs)}:", "",
                  "| tree | mode | " + " | ".join(NAMES[c] for c in CONTENDERS)
                  + " | cost of the flush | " + " | ".join(f"vs {NAMES[t]}" for t in TOOLS)
                  + " | written by the updater / busybox cp -r, and changed |",
                  "|---|---|" + "---:|" * (len(CONTENDERS) + len(TOOLS) + 2)]
        for shape, mode in RUNS:
            secs = {c: median(timing[fs].get(f"{c} {shape} {mode}", [])) for c in CONTENDERS}
            ratios = {c: ratio(timing[fs], UPDATER, c, shape, mode)
                      for c in (WITHOUT_FLUSH, *TOOLS)}
            spread = round_ratios(timing[fs], UPDATER, WITHOUT_FLUSH, shape, mode)
            disk = {c: median(written.get(fs, {}).get(f"{c} {shape} {mode}", []))
                    for c in (UPDATER, "busybox-cp")}
            changed = results.get("changed", {}).get(f"{shape} {mode}", float("nan"))
            lines.append(
                f"| {shape} ({results['files'][shape]} files, "
                f"{results['bytes'][shape] / MiB:.0f} MiB) | {mode} | "
                + " | ".join(f"{secs[c]:.2f} s" for c in CONTENDERS)
                + f" | {ratios[WITHOUT_FLUSH]:.2f}x "
                f"({min(spread, default=0):.2f} to {max(spread, default=0):.2f}) | "
                + " | ".join(f"{ratios[t]:.2f}" for t in TOOLS)
                + f" | {disk[UPDATER] / MiB:.1f} / {disk['busybox-cp'] / MiB:.1f} MiB, "
                f"{changed / MiB:.1f} MiB |")
        floor = floor_timing(results, fs)
        if floor:
            again = "" if floor is timing[fs] else measured_again(results, f"{fs} floor")
            lines += ["", f"The updater's commands alone, with no copy (the patch release's "
                          f"disk{again}): {floor_phrase(floor)}."]
            read = read_phrase(floor)
            if read:
                lines[-1] += (f" With a read of every byte of both trees: {read}, "
                              f"{READ_FLOOR}.")
            rewritten = changed_phrase(results, fs)
            if rewritten:
                lines[-1] += (" With the changed files alone rewritten in place (busybox cp) "
                              f"and one sync, written to the disk: {rewritten}, {WRITE_FLOOR}.")
        lines.append("")
    lines += write_out_lines(results)
    lines += ["Power cuts: files damaged (empty, zero-filled, short, or an installed file "
              f"gone) after a cut at each share of the contender's own time, of "
              f"{results['files']['sweep']} files, half of them replacing installed ones:", "",
              "| file system | contender | " + " | ".join(f"cut at {int(s * 100)} %"
                                                     for s in SWEEP_CUTS) + " |",
              "|---|---|" + "---:|" * len(SWEEP_CUTS)]
    for fs, by in results["sweep"].items():
        for contender, rows in by.items():
            cells = []
            for row in rows:
                cell = str(row["counts"]["damaged"])
                if "partial" in row["left"]:
                    cell += " + a partial copy"
                cells.append(cell)
            lines.append(f"| {fs} | {NAMES[contender]} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def bar_chart(results, path):
    groups = [(fs, shape, mode) for fs in FILE_SYSTEMS if fs in results["timing"]
              for shape, mode in RUNS if shape != "sweep"]
    bars = [("updater / updater without flush", WITHOUT_FLUSH)] + [
        (f"updater / {NAMES[t]}", t) for t in TOOLS]
    ratio_chart(path, [f"{fs}\n{shape}\n{mode}" for fs, shape, mode in groups],
                [(label, [ratio(results["timing"][fs], UPDATER, other, shape, mode)
                          for fs, shape, mode in groups]) for label, other in bars],
                f"kestrune-update on the emulated board ({measured(results)}; "
                "under 1.0: the updater is faster)", size=(11, 4.5), tick_size=7)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("board_dir", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=max(1, min(4, (os.cpu_count() or 2) // 2)))
    parser.add_argument("--readme", type=pathlib.Path)
    parser.add_argument("--report-from", type=pathlib.Path, metavar="JSON",
                        help="write the reports from an earlier run's board.json, "
                             "measuring nothing")
    parser.add_argument("--again", nargs="+", action="extend", choices=FILE_SYSTEMS,
                        metavar="FS",
                        help="measure every run and sweep on these file systems again, "
                             "each round in a boot of its own, and the patch release's "
                             "floor on the others, into OUT_DIR/board.json's results")
    parser.add_argument("--floor", action="store_true",
                        help="measure only the patch release's floors, on every file "
                             "system, each round in a boot of its own, into OUT_DIR/"
                             "board.json's results")
    parser.add_argument("--write-out", action="store_true",
                        help="measure only busybox cp -r with a sync after it against "
                             "rsync -r --fsync, on every file system, each round in a boot "
                             "of its own, into OUT_DIR/board.json's results")
    parser.add_argument("--size-optimized", nargs=2,
                        metavar=("SMALL", "USUAL"),
                        help="time the updater built optimised for size (SMALL, for the "
                             "board) against the usual build (USUAL, the one in the image) "
                             "instead, and write OUT_DIR/size-optimized.md")
    parser.add_argument("--before", nargs=3, metavar=("BEFORE", "USUAL", "COMMIT"),
                        help="time the updater as it was at COMMIT (BEFORE, built from it "
                             "for the board) against the usual build (USUAL) instead, "
                             "each round in a boot of its own, and write OUT_DIR/before.md")
    args = parser.parse_args()
    if args.size_optimized or args.before:
        run = provenance()
        other, (binary, usual, *commit), parts, report_name = (
            (SMALL, args.size_optimized, 1, "size-optimized.md") if args.size_optimized
            else (BEFORE, args.before, args.rounds, "before.md"))
        binary, usual = pathlib.Path(binary), pathlib.Path(usual)
        with scratch_in_memory(f"{other}-", args.board_dir.parent) as work:
            timing = measure_against(args.board_dir.resolve(), work, args.rounds, args.jobs,
                                     other, binary.resolve(), AGAINST[other].runs, parts)
        text = against_report(timing, args.rounds,
                              {other: binary.stat().st_size, UPDATER: usual.stat().st_size},
                              measured(run), other, *commit)
        (args.out / report_name).write_text(text)
        print(text)
        return
    if args.report_from:
        report(json.loads(args.report_from.read_text()), args.out, args.readme)
        return
    # With cache=directsync every write the guest completes is a synchronous
    # write on the host, so the disks live in the host's memory.
    with scratch_in_memory("kestrune-board-bench-", args.board_dir.parent) as work:
        if args.write_out:
            earlier = json.loads((args.out / "board.json").read_text())
            results = measure_write_out(earlier, args.board_dir.resolve(), work, args.rounds,
                                        args.jobs)
        elif args.again or args.floor:
            earlier = json.loads((args.out / "board.json").read_text())
            results = measure_again(earlier, args.board_dir.resolve(), work, args.rounds,
                                    args.jobs, args.again or ())
        else:
            results = measure(args.board_dir.resolve(), work, args.rounds, args.jobs)
    report(results, args.out, args.readme)


def spread(values):
    """The lowest to the highest of the values that were measured."""
    values = [v for v in values if v == v]
    return f"{min(values):.2f} to {max(values):.2f}" if values else "not measured"


def headline(results, full):
    """The README's part: per file system, the range of the updater's ratios
    and of the flush's cost over every tree and mode, a patch release's time
    and bytes written against what changed, and the most files each
    contender's power cuts damaged; with a link to the whole results."""
    timing = results["timing"]
    written = results.get("written", {})
    tools = [t for t in TOOLS if any(t in key for fs in timing for key in timing[fs])]
    systems = [fs for fs in FILE_SYSTEMS if fs in timing]
    again = "".join(f"; {fs}{measured_again(results, fs)}" for fs in results.get("measured", {})
                    if " " not in fs)
    lines = [f"Measured at {measured(results)} on the emulated board ({results['rounds']} rounds"
             f"{again}; ranges over every tree and mode, each the median of per-round ratios "
             f"updater/contender; the {RATIOS}):", "",
             "| install file system | cost of the flush | "
             + " | ".join(f"vs {NAMES[t]}" for t in tools) + " |",
             "|---|---:|" + "---:|" * len(tools)]
    for fs in systems:
        cells = [spread([ratio(timing[fs], UPDATER, other, shape, mode)
                         for shape, mode in RUNS if shape != "patch"])
                 for other in (WITHOUT_FLUSH, *tools)]
        lines.append(f"| {fs} | " + " | ".join(cells) + " |")
    patch = [fs for fs in systems if f"{UPDATER} patch replace" in timing[fs]]
    if patch:
        changed = results["changed"]["patch replace"]
        lines += ["", f"A patch release ({int(PATCH_SHARE * 100)} % of the software tree's "
                      f"files changed, {changed / MiB:.1f} MiB), replacing the installed one: "
                  + "; ".join(
                      f"on {fs} the updater took "
                      f"{ratio(timing[fs], UPDATER, 'busybox-cp', 'patch', 'replace'):.2f} of "
                      f"busybox cp -r's time and wrote "
                      f"{median(written[fs][f'{UPDATER} patch replace']) / MiB:.1f} MiB to the "
                      f"disk (busybox cp -r "
                      f"{median(written[fs]['busybox-cp patch replace']) / MiB:.1f} MiB)"
                      for fs in patch) + "."]
    floors = {fs: floor_timing(results, fs) for fs in patch}
    floors = {fs: floor for fs, floor in floors.items() if floor}
    if floors:
        lines += ["", "The updater's commands alone (the services stopped, the remount, the "
                      "reboot request), with no copy between them, took "
                  + "; ".join(floor_phrase(floor, f" on {fs}") for fs, floor in floors.items())
                  + ": the floor under any copy's time on the board."]
    reads = [read_phrase(floor, f" on {fs}") for fs, floor in floors.items()]
    if any(reads):
        lines += ["", "The same commands around a read of every byte of both trees took "
                  + "; ".join(phrase for phrase in reads if phrase) + f": {READ_FLOOR}."]
    rewrites = [changed_phrase(results, fs, f" on {fs}") for fs in floors]
    if any(rewrites):
        lines += ["", "Rewriting only the patch release's changed files, each whole in place "
                      "(busybox cp), and one sync wrote "
                  + "; ".join(phrase for phrase in rewrites if phrase) + f": {WRITE_FLOOR}."]
    if results.get("write-out"):
        def synced(against):
            return {fs: spread([ratio(by, SYNCED, against, shape, mode)
                                for shape, mode in WRITE_OUT_RUNS])
                    for fs, by in results["write-out"].items()}
        to_busybox = synced("busybox-cp")
        lines += ["", "busybox cp -r with one sync after it, its bytes made durable all at once "
                      "and nothing ordered, took "
                  + "; ".join(f"{phrase} of rsync -r --fsync's time and {to_busybox[fs]} of "
                              f"busybox cp -r's own on {fs}"
                              for fs, phrase in synced("rsync-fsync").items())
                  + " (every tree, fresh and replacing; medians of per-round ratios): what a "
                    "copy that keeps its promise across a power cut would cost if keeping its "
                    "order cost nothing."]
    worst = {}
    for fs, by in results["sweep"].items():
        for contender, rows in by.items():
            worst[(fs, contender)] = max(row["counts"]["damaged"] for row in rows)
    lines += ["", "Most files damaged by one power cut (of "
              f"{results['files']['sweep']}): " + "; ".join(
                  f"{fs}: " + ", ".join(f"{NAMES[c]} {n}" for (f, c), n in worst.items()
                                        if f == fs)
                  for fs in dict.fromkeys(f for f, _ in worst)) + ".",
              "", f"Every tree, time and cut: [{full}]({full})."]
    return "\n".join(lines) + "\n"


def report(results, out, readme):
    out.mkdir(parents=True, exist_ok=True)
    (out / "board.json").write_text(json.dumps(results, indent=1) + "\n")
    text = markdown(results)
    (out / "board.md").write_text(f"{text}\n![Time ratios on the board](board.png)\n")
    bar_chart(results, out / "board.png")
    if readme:
        full = os.path.relpath(out / "board.md", readme.parent)
        replace_section(readme, "bench-board", headline(results, full))
    print(text)


if __name__ == "__main__":
    main()
