#!/usr/bin/env python3
"""What power cuts during an update leave, on the emulated board.

    power_cuts.py OUT BOARD_DIR [--readme README]
    power_cuts.py OUT BOARD_DIR --replayed [--report-from JSON] [--readme README]
    power_cuts.py OUT BOARD_DIR --flash [--readme README]

The board tests' power-cut sweep (testbed/board/sweep.py), run as a
measurement: about 2,000 small files in 20 directories, half of them
replacing installed files, the power cut at 30, 55, 80 and 95 % of the
files copied, on ext4, ext4 mounted with noauto_da_alloc, f2fs (each
committing every second) and ext2 (no journal). The next boot lists what
each cut left, and the file system's own check runs on the disk. BOARD_DIR holds the board image
(testbed/board/image.py).

Writes OUT (Markdown: every cut of every file system), and with --readme the
headline between the README's power-cut markers.

With --replayed, the stricter model instead (testbed/board/replay.py): one
update to its reboot on an install disk that caches writes and records
them, on every file system the power-cut table names, then the disk
rebuilt at every flush the update's record holds and at random points after
each, all of them checked where the file system has a check, mounted with
the boot step run and classified as the sweep classifies its cuts; on ext4,
ext4 with noauto_da_alloc and f2fs also for the same updater with its flush
made a no-op, so that the model is seen to find what the flush prevents. OUT is then that
report, OUT with .json for .md what was measured, and the README's
replayed-cuts markers take its headline.

With --flash, the kernel's own emulated power cuts on UBIFS on the board's
raw NAND flash (testbed/board/sweep.py's flash_sweep): UBI's and UBIFS's
emulations, each armed at the sweep's shares of the release's bytes, for
the updater and, as the contrast, busybox cp -r after the updater's
remount. OUT is that report; the README's and the page's flash-cuts
markers take its table.
"""

import argparse
import concurrent.futures
import json
import pathlib


from report import measured, provenance, replace_section, scratch_in_memory
from testbed.board.board import Board
from testbed.board.replay import at_a_flush, replayed_cuts
from testbed.board.sweep import (CHECK_REPAIRS_AFTER_A_CUT, FLASH_CUT_KINDS,
                                 FLASH_MOUNT_OPTIONS, SWEEP_COMMIT, SWEEP_CUTS, SWEEP_FILES,
                                 after_files_copied, damage_kinds, flash_cut_table, flash_sweep,
                                 power_cut_table, release_level, sweep, sweep_trees)

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
SETUPS = (("ext4", ()), ("ext4", ("noauto_da_alloc",)), ("f2fs", ()), ("ext2", ()))
# The updater, and the same updater with fdatasync and sync_file_range
# answered without a flush (board-reaper --no-flush): {name: boot options}.
REPLAYED_UPDATERS = {"kestrune-update": {}, "updater without flush": {"noflush": "1"}}
# Random points rebuilt between one flush and the next: a few where the
# file system orders its writes, many where it orders nothing (ext2, ext4
# without a journal), where what a cut keeps of the writes between two
# flushes decides most.
RANDOM_FEW = 8
RANDOM_MANY = 120
# The replayed runs: (file system, mount options, how often it commits in
# seconds or None for its own default, updater, random points after each
# flush). The updater on every file system the power-cut table names; the
# one without flush, as the contrast, where the model was first shown to
# find what the flush prevents.
REPLAYED_RUNS = (
    *((fs, options, SWEEP_COMMIT, updater, RANDOM_FEW) for fs, options in SETUPS[:3]
      for updater in REPLAYED_UPDATERS),
    ("ext4", (), None, "kestrune-update", RANDOM_FEW),
    ("f2fs", (), None, "kestrune-update", RANDOM_FEW),
    ("ext4", ("data=journal",), SWEEP_COMMIT, "kestrune-update", RANDOM_FEW),
    ("ext2", (), None, "kestrune-update", RANDOM_MANY),
    ("ext4-nojournal", (), None, "kestrune-update", RANDOM_MANY),
    ("vfat", (), None, "kestrune-update", RANDOM_FEW),
)
# Check boots at a time per setup.
REPLAYED_SIDE_BY_SIDE = 2
# Replayed runs at a time: each keeps every disk it rebuilt in memory until
# it is checked, about 2 GB for the sweep's tree.
REPLAYED_AT_ONCE = 4


def sweep_one(board_dir, work, fs, mount_options):
    place = work / f"{fs}{'-' + '-'.join(mount_options) if mount_options else ''}"
    installed, staged = place / "installed", place / "staged"
    installed.mkdir(parents=True)
    files = sweep_trees(installed, staged)
    return sweep(Board(place / "boots", board_dir), fs, installed, staged, files,
                 after_files_copied(), mount_options=mount_options)


# How a page names a file system the board makes under a name of its own.
FS_NAMES = {"ext4-nojournal": "ext4 without a journal"}


# The flash's copiers: the updater, and busybox cp -r as the contrast.
FLASH_COPIERS = {"kestrune-update": None, "busybox cp -r": "busybox-cp"}


def flash_one(board_dir, work, copier):
    place = work / (FLASH_COPIERS[copier] or "updater")
    installed, staged = place / "installed", place / "staged"
    installed.mkdir(parents=True)
    files = sweep_trees(installed, staged)
    return flash_sweep(Board(place / "boots", board_dir), installed, staged, files,
                       copier=FLASH_COPIERS[copier])


def flash(args):
    run = provenance()
    results = measure_all("kestrune-flash-cuts-", flash_one, [(c,) for c in FLASH_COPIERS],
                          args.board_dir)
    when = measured(run)
    lines = [f"Emulated by the board's kernel at {when} on UBIFS "
             f"({', '.join(f'`{o}`' for o in FLASH_MOUNT_OPTIONS)}) on raw NAND flash "
             f"(nandsim, 256 MiB, 2 KiB pages, 128 KiB erase blocks), one update of "
             f"{SWEEP_FILES} files (half of them replacing installed ones) per cut, "
             f"{', '.join(FLASH_CUT_KINDS)} emulations armed at "
             f"{', '.join(f'{int(c * 100)} %' for c in SWEEP_CUTS)} of its bytes written, the "
             "flash read again after each as the next boot would:", "",
             "| copier | cuts (during the copy) | release old / new / mix | files damaged "
             "| partial copies left | flash not mounted after |",
             "|---|---|---|---:|---:|---:|"]
    for (copier,), rows in results.items():
        levels = [release_level(row[3]) for row in rows]
        during = sum(1 for row in rows if row[2] is not None)
        lines.append(
            f"| {copier} | {len(rows)} ({during}) | {levels.count('old')} / "
            f"{levels.count('new')} / {levels.count('mix')} | "
            f"{sum(row[3]['damaged'] for row in rows)} | "
            f"{sum(1 for row in rows for _, state in row[5] if state == 'partial')} | "
            f"{sum(1 for row in rows if row[6][0] != 0)} |")
    table = "\n".join(lines) + "\n"
    intro = ("# Power cuts on the board's raw NAND flash\n\nWritten by `bench/power_cuts.py "
             "--flash` (`scripts/bench --power-cuts --flash`). The install tree lives on UBIFS, "
             "on UBI, on nandsim's emulated NAND chip, filled at boot from an ext4 disk; the "
             "chip lasts only as long as the boot, so every cut of a copier happens in one "
             "boot. The power cut is the kernel's own emulation: ubi is UBI's "
             "(`tst_emulate_power_cut`, every write failing from one of its next 1 to 4 "
             "erase-counter or volume-ID header writes on), ubifs is UBIFS's recovery test "
             "(`tst_recovery`: a write of its choosing fails, part written, after a delay of "
             "its choosing, which can outlast the copy). The copier is ended the moment "
             "the kernel says the power went; UBI is then detached, attached afresh and the "
             "volume mounted (UBIFS's recovery), and every file classified as the sweep does. "
             "\"power went at\" is the share of the bytes the copier had written then.\n\n")
    full = [intro, table]
    for (copier,), rows in results.items():
        full += ["", flash_cut_table(rows, copier)]
    args.out.write_text("\n".join(full))
    print("\n".join(full))
    if args.readme:
        for page in (README, args.readme):
            link = args.out.resolve().relative_to(page.resolve().parent)
            replace_section(page, "flash-cuts", table.replace(
                "the flash read again after each as the next boot would:",
                f"the flash read again after each as the next boot would ([{link}]({link})):"))


def replay_one(board_dir, work, fs, mount_options, commit, updater, random_per_gap):
    place = work / "-".join((fs, *mount_options, f"commit{commit}",
                             updater.replace(" ", "-")))
    installed, staged = place / "installed", place / "staged"
    installed.mkdir(parents=True)
    files = sweep_trees(installed, staged)
    boots = place / "boots"
    boots.mkdir()
    return replayed_cuts(Board(boots, board_dir), fs, installed, staged, files, mount_options,
                         side_by_side=REPLAYED_SIDE_BY_SIDE, commit=commit,
                         random_per_gap=random_per_gap, **REPLAYED_UPDATERS[updater])


def replayed_summary(results):
    """What the replayed cuts of each setup and updater came to, one record
    each, as the report and its JSON keep it. results: {(fs,
    mount_options, commit, updater): (flushes, rows, mixed)}, as
    replayed_cuts() returns them."""
    summary = []
    for (fs, options, commit, updater, _), (flushes, rows, mixed) in results.items():
        damaged = [row[1]["damaged"] for row in rows]
        finished = [row[5][1] for row in rows if row[5] and row[5][0] == "finished"]
        kinds = damage_kinds([entry for row in rows for entry in row[2]])
        levels = [release_level(row[1]) for row in rows]
        summary.append({
            "fs": fs, "mount_options": list(options), "commit": commit, "updater": updater,
            "flushes": flushes, "disks": len(rows),
            "release": {level: levels.count(level) for level in ("old", "new", "mix")},
            "mixed_seconds": mixed[0] if mixed else None,
            "update_seconds": mixed[1] if mixed else None,
            "at_flush": sum(1 for row in rows if at_a_flush(row[0])),
            "disks_damaged": sum(1 for count in damaged if count),
            "most_damaged": max(damaged, default=0),
            "kinds": kinds,
            "partial": sum(1 for row in rows for _, state in row[3] if state == "partial"),
            "unclean": sum(1 for row in rows if row[4][0] != 0),
            # The disks on which the boot step had a switch to finish, and
            # the slowest of its finishes, in the board's seconds.
            "finished": len(finished),
            "finish_seconds": max(finished, default=None)})
    return summary


def replayed_report(summary, when):
    """The table of replayed_summary(), and the README's headline."""
    lines = ["| file system | updater | flushes recorded | disks rebuilt (at a flush, "
             "between flushes) | release old / new / mix, disks, after the boot step | "
             "seconds a cut leaves a mix (share of the update) | disks on which the boot "
             "step finished a switch (its longest, emulated seconds) | disks with a file "
             f"damaged | most files damaged on one disk (of {SWEEP_FILES}) | damaged files by "
             "kind, all disks together | partial copies left under a name | check unclean |",
             "|---|---|---:|---:|---|---:|---:|---:|---:|---|---:|---:|"]
    for run in summary:
        kinds = ", ".join(f"{kind} {count}" for kind, count in sorted(run["kinds"].items()))
        release = run["release"]
        lines.append(f"| {setup(run)} | {run['updater']} | "
                     f"{run['flushes']} | {run['disks']} ({run['at_flush']}, "
                     f"{run['disks'] - run['at_flush']}) | {release['old']} / "
                     f"{release['new']} / {release['mix']} | {mixed(run)} | "
                     f"{finishes(run)} | {run['disks_damaged']} | "
                     f"{run['most_damaged']} | {kinds or 'none'} | {run['partial']} | "
                     f"{run['unclean']} |")
    ours = [run for run in summary if run["updater"] == "kestrune-update"]
    theirs = [run for run in summary if run["updater"] != "kestrune-update"]
    sound = all(not run["most_damaged"] and not run["partial"]
                and (not run["unclean"] or run["fs"] in CHECK_REPAIRS_AFTER_A_CUT)
                for run in ours)
    headline = (f"Replayed at {when}, at every flush of one update and at random points after "
                "each, the updater: "
                + "; ".join(f"{setup(run)}: {run['flushes']} flushes, "
                            f"{run['disks']} disks, {run['most_damaged']} files damaged at most, "
                            f"a mix: {mixed(run)}"
                            for run in ours)
                + (" (no partial copy under a name, and the file system's check clean on "
                   "every disk of a journaled file system)" if sound else "")
                + ". The same updater with its flush made a no-op: "
                + "; ".join(f"{setup(run)}: up to "
                            f"{run['most_damaged']} of {SWEEP_FILES} files damaged, on "
                            f"{run['disks_damaged']} of {run['disks']} disks" for run in theirs)
                + ".")
    return headline + "\n", "\n".join(lines) + "\n"


def finishes(run):
    """How many rebuilt disks had a switch for the boot step to finish, with
    their share and the longest it took."""
    if "finished" not in run:
        return "not measured"
    share = 100 * run["finished"] / run["disks"] if run["disks"] else 0
    longest = (f", at most {run['finish_seconds']:.2f} s" if run.get("finish_seconds")
               is not None else "")
    return f"{run['finished']} ({share:.1f} %{longest})"


def name(fs, mount_options, *more):
    """A file system with its mount options (each as code) and any more
    words about it, in parentheses."""
    words = [f"`{option}`" for option in mount_options] + list(more)
    return FS_NAMES.get(fs, fs) + (f" ({', '.join(words)})" if words else "")


def setup(run):
    """A replayed run's file system, its options and how often it commits."""
    commits = (f"commits every {run['commit']} s" if run.get("commit")
               else "its own commit interval" if run["fs"] in ("ext4", "f2fs") else "")
    return name(run["fs"], run["mount_options"], *([commits] if commits else []))


def mixed(run):
    """The seconds of the update a cut would leave a mix, with their share;
    or why they are not known."""
    if run.get("mixed_seconds") is None:
        # With no disk mixed or damaged, no stretch counts, whatever time
        # each flush had.
        if not run["release"]["mix"] and not run["disks_damaged"]:
            return "none (no rebuilt disk held a mix or a damaged file)"
        return "not known (the flush trace reported more flushes than the record holds)"
    return (f"{run['mixed_seconds']:.2f} s of {run['update_seconds']:.1f} s "
            f"({100 * run['mixed_seconds'] / run['update_seconds']:.1f} %)")


def report(results, when):
    """The full tables, and the README's headline."""
    damaged = sum(counts["damaged"] for rows in results.values()
                  for _, counts, _, _, _ in rows)
    partial = sum(1 for rows in results.values() for _, _, _, leftovers, _ in rows
                  for _, state in leftovers if state == "partial")
    def unclean(journaled):
        return sum(1 for (fs, _), rows in results.items()
                   if (fs not in CHECK_REPAIRS_AFTER_A_CUT) == journaled
                   for *_, (fsck, _) in rows if fsck != 0)

    cuts = sum(len(rows) for rows in results.values())
    setups = ", ".join(name(fs, options) for fs, options in results)
    repaired = [fs for fs, _ in results if fs in CHECK_REPAIRS_AFTER_A_CUT]
    headline = (f"Measured at {when}: {cuts} cuts ({', '.join(f'{int(c * 100)} %' for c in SWEEP_CUTS)}"
                f" of {SWEEP_FILES} files copied, half of them replacing installed ones) on "
                f"{setups}: {damaged} files damaged, {partial} partial copies left under a "
                f"name, and the file system's check "
                f"{'clean after every cut' if unclean(True) == 0 else f'unclean after {unclean(True)}'}"
                + (" on a journaled file system" if repaired else "")
                + (f" (on {', '.join(repaired)}, with no journal, it had something to put right "
                   f"after {unclean(False)} of {len(SWEEP_CUTS) * len(repaired)} cuts, as after "
                   "any cut there)" if repaired else "") + ".")
    full = [headline, ""]
    for (fs, options), rows in results.items():
        full += [power_cut_table(fs, options, rows)]
    return headline + "\n", "\n".join(full)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("board_dir", type=pathlib.Path)
    parser.add_argument("--readme", type=pathlib.Path)
    parser.add_argument("--replayed", action="store_true",
                        help="the replayed cuts on a disk that caches writes instead")
    parser.add_argument("--flash", action="store_true",
                        help="the kernel's emulated cuts on UBIFS on raw NAND flash instead")
    parser.add_argument("--report-from", type=pathlib.Path, metavar="JSON",
                        help="with --replayed, write the report from an earlier run's "
                             "OUT.json, measuring nothing")
    args = parser.parse_args()
    if args.replayed:
        replayed(args)
        return
    if args.flash:
        flash(args)
        return
    run = provenance()
    results = measure_all("kestrune-power-cuts-", sweep_one, SETUPS, args.board_dir)
    headline, full = report(results, measured(run))
    intro = (f"# Power cuts on the emulated board\n\nWritten by `bench/power_cuts.py` "
             f"(`scripts/bench --power-cuts`). Each file system commits every "
             f"{SWEEP_COMMIT} s; each cut is at a share of the files copied, as the guest "
             "reports it. old, new: the file holds that content; absent: a new file not "
             "there yet; damaged: anything else (empty, zero-filled, short, or an "
             "installed file gone); hidden copy left: whole when a complete copy had "
             "taken the directory's hidden name just before its rename.\n\n")
    publish(args, intro + full, "power-cut", headline, "Every cut")


def measure_all(prefix, measure, runs, board_dir, at_once=None):
    """Each of runs measured side by side (at most at_once at a time), as
    measure(board_dir, work, *run) in a scratch directory in memory: {run:
    what it returned}."""
    with scratch_in_memory(prefix) as work, \
            concurrent.futures.ThreadPoolExecutor(at_once or len(runs)) as pool:
        futures = {run: pool.submit(measure, board_dir.resolve(), work, *run) for run in runs}
        return {run: future.result() for run, future in futures.items()}


def publish(args, text, marker, headline, every):
    """The report to args.out, and with --readme its headline and a link to
    it (as "EVERY: link") between the README's marker lines."""
    args.out.write_text(text)
    if args.readme:
        link = pathlib.Path(args.out).resolve().relative_to(args.readme.resolve().parent)
        replace_section(args.readme, marker, f"{headline}{every}: [{link}]({link}).\n")
    print(text)


def replayed(args):
    runs = list(REPLAYED_RUNS)
    record = args.out.with_suffix(".json")
    if args.report_from:
        replay = json.loads(args.report_from.read_text())
    else:
        run = provenance()
        results = measure_all("kestrune-replayed-cuts-", replay_one, runs, args.board_dir,
                              REPLAYED_AT_ONCE)
        replay = {**run, "runs": replayed_summary(results)}
        record.write_text(json.dumps(replay, indent=1) + "\n")
    headline, table = replayed_report(replay["runs"], measured(replay))
    intro = ("# Power cuts replayed from a disk that caches writes\n\n"
             "Written by `bench/power_cuts.py --replayed` (`scripts/bench --power-cuts "
             "--replayed`). One update of the power-cut sweep's tree "
             f"({SWEEP_FILES} files, half of them replacing installed ones) runs to its reboot "
             "on an install disk that advertises a volatile write cache, its writes and "
             "flushes recorded by QEMU's `blklogwrites` driver; the file system commits as "
             f"each row says (every {SWEEP_COMMIT} s: ext4's `commit={SWEEP_COMMIT}`, an f2fs "
             "checkpoint asked for every second). The disk is then rebuilt at every flush in "
             "the record (everything "
             "before it kept, nothing after) and at random points before the first and after "
             "each (each a random half of the writes up to the next flush kept as well: how "
             "many, the table's count of disks between flushes), and each rebuilt disk is "
             "mounted on the board as the next boot would (replaying the journal, rolling "
             "f2fs forward), every file checked old or new, and the file system's own check "
             "run on it. The release is old on a disk where no file is new yet, new where "
             "every file is, and a mix otherwise. The seconds a cut leaves a mix are an upper "
             "bound, in the board's emulated time: the guest's kernel reports when the disk "
             "completed each flush, and each stretch from one flush to the next counts whole "
             "when the disk at that flush, or at the random point after it, held a mix or a "
             "damaged file; the share is of the time from the updater's start to the "
             "shutdown its reboot begins. The updater without flush is the same updater with `fdatasync` and "
             "`sync_file_range` answered without doing anything (`board-reaper "
             "--no-flush`): what the model finds when the flush is missing.\n\n")
    publish(args, intro + headline + "\n" + table, "replayed-cuts", headline, "Every setup")
    if args.readme:
        # The same table, per file system, in the README and the power-cut
        # page: what a cut leaves of the release as a whole.
        for page in (README, args.readme):
            link = args.out.resolve().relative_to(page.resolve().parent)
            replace_section(page, "release-cuts",
                            release_table(replay["runs"], measured(replay), link))


def release_table(summary, when, link):
    """What a cut leaves of the release, per file system, for the updater:
    from replayed_summary()'s records, with a link to the whole report."""
    lines = [f"Replayed at {when} on the emulated board, one update of {SWEEP_FILES} files "
             "(half of them replacing installed ones) on a disk that caches writes, rebuilt "
             f"at every flush and at random points after each ([{link}]({link})):",
             "",
             "| install file system | rebuilt disks: release old / new / mix, after the boot "
             "step | a cut leaves a mix for at most (emulated time, share of the update) | "
             "boot step finished a switch, disks | files damaged, any disk | disks the file "
             "system's check had to repair | entries no listing could place |",
             "|---|---|---|---|---:|---:|---:|"]
    for run in summary:
        if run["updater"] != "kestrune-update":
            continue
        release = run["release"]
        lines.append(f"| {setup(run)} | {release['old']} / {release['new']} / "
                     f"{release['mix']} | {mixed(run)} | {finishes(run)} | "
                     f"{run['most_damaged']} | {run['unclean']} | {run['partial']} |")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
