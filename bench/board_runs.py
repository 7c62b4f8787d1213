"""The board benchmark's runs: each contender timed on the board, round by
round and boot by boot, the power-cut sweep of each, and the measurements
that repeat part of an earlier run (--again, --floor, --write-out,
--size-optimized, --before)."""

import concurrent.futures
import dataclasses
import re
import shutil
import statistics
import subprocess


from report import provenance
from testbed.board.board import PREFIX, Board
from testbed.board.sweep import sweep
from board_contenders import (BEFORE, CONTENDERS, COPY_NOTHING, FILE_SYSTEMS, FLOORS, MiB, SMALL,
                               SYNCED, TOOLS, UPDATER)
from board_trees import (RUNS, SAME_SIZE, WRITE_OUT_RUNS, changed_bytes, lay_out_trees,
                         staged_shape)


# Runs ------------------------------------------------------------------

def timing_runs(board_dir, work, trees, fs, rounds, contenders=CONTENDERS, runs=RUNS, first=1):
    """({(contender, shape, mode): [seconds]}, {...: [bytes written to the
    install disk]}, {...: [(write requests the disk completed, the file
    system's own commits)]}) from one boot on fs, of rounds first to first + rounds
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
    times, written, counts = {}, {}, {}
    index = -1
    try:
        for round_number, contender, shape, mode in plan:
            index, _, found = boot.wait_for(
                re.escape(PREFIX) + rf"bench contender={re.escape(contender)} shape={shape} "
                rf"mode={mode} seconds=([0-9.]+) written=(\d+) requests=(\d+) commits=(\d+)",
                900, start=index + 1)
            print(f"  {fs} round {round_number}: {contender} {shape} {mode} "
                  f"{found.group(1)} s, {int(found.group(2)) / MiB:.1f} MiB written, "
                  f"{found.group(3)} write requests, {found.group(4)} commits", flush=True)
            if round_number > 0:
                key = (contender, shape, mode)
                times.setdefault(key, []).append(float(found.group(1)))
                written.setdefault(key, []).append(int(found.group(2)))
                counts.setdefault(key, []).append((int(found.group(3)), int(found.group(4))))
        boot.wait_powered_down(300)
    finally:
        boot.close()
        shutil.rmtree(staging, ignore_errors=True)
    return times, written, counts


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
        merged = ({}, {}, {})
        for future in futures:
            for into, part in zip(merged, future.result()):
                for key, values in part.items():
                    into.setdefault(" ".join(key), []).extend(values)
        return merged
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
            results["timing"][fs], results["written"][fs], _ = joined()
        for fs, joined in floor.items():
            results["floor"][fs], results["floor written"][fs], _ = joined()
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


def measure_versus(board_dir, work, rounds, jobs, builds):
    """The updater against builds of it at other commits ({contender:
    binary, for the board}) and against busybox cp -r, with and without a
    sync after it, on every tree and mode but the sweep's and every file
    system, each round in a boot of its own: {fs: {"CONTENDER SHAPE MODE":
    [seconds]}}, the same of [bytes written], and of [(write requests,
    commits)]."""
    trees = work / "trees"
    shutil.rmtree(trees, ignore_errors=True)
    lay_out_trees(trees)
    for contender, binary in builds.items():
        shutil.copy2(binary, trees / contender)
    contenders = (UPDATER, *builds, "busybox-cp", SYNCED)
    runs = tuple(run for run in RUNS if run[0] != "sweep")
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        timing = {fs: timing_in_parts(pool, board_dir, work, trees, fs, rounds, rounds,
                                      contenders, runs) for fs in FILE_SYSTEMS}
        joined = {fs: parts() for fs, parts in timing.items()}
    return tuple({fs: results[part] for fs, results in joined.items()} for part in range(3))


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


