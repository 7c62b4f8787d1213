#!/usr/bin/env python3
"""What power cuts during an update leave, on the emulated board.

    power_cuts.py OUT BOARD_DIR [--readme README]

The board tests' power-cut sweep (tests/board/sweep.py), run as a
measurement: about 2,000 small files in 20 directories, half of them
replacing installed files, the power cut at 30, 55, 80 and 95 % of the
files copied, on ext4, ext4 mounted with noauto_da_alloc, f2fs (each
committing every second) and ext2 (no journal). The next boot lists what
each cut left, and the file system's own check runs on the disk. BOARD_DIR holds the board image
(tests/board/image.py).

Writes OUT (Markdown: every cut of every file system), and with --readme the
headline between the README's power-cut markers.
"""

import argparse
import concurrent.futures
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from report import replace_section, scratch_in_memory  # noqa: E402
from board.board import Board  # noqa: E402
from board.sweep import (CHECK_REPAIRS_AFTER_A_CUT, SWEEP_COMMIT, SWEEP_CUTS,  # noqa: E402
                         SWEEP_FILES, after_files_copied, power_cut_table, sweep, sweep_trees)

SETUPS = (("ext4", ()), ("ext4", ("noauto_da_alloc",)), ("f2fs", ()), ("ext2", ()))


def sweep_one(board_dir, work, fs, mount_options):
    place = work / f"{fs}{'-' + '-'.join(mount_options) if mount_options else ''}"
    installed, staged = place / "installed", place / "staged"
    installed.mkdir(parents=True)
    files = sweep_trees(installed, staged)
    return sweep(Board(place / "boots", board_dir), fs, installed, staged, files,
                 after_files_copied, mount_options=mount_options)


def name(fs, mount_options):
    return fs + (f" (`{', '.join(mount_options)}`)" if mount_options else "")


def report(results, date):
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
    headline = (f"Measured {date}: {cuts} cuts ({', '.join(f'{int(c * 100)} %' for c in SWEEP_CUTS)}"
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
    args = parser.parse_args()
    with scratch_in_memory("kestrune-power-cuts-") as work, \
            concurrent.futures.ThreadPoolExecutor(len(SETUPS)) as pool:
        futures = {setup: pool.submit(sweep_one, args.board_dir.resolve(), work, *setup)
                   for setup in SETUPS}
        results = {setup: future.result() for setup, future in futures.items()}
    headline, full = report(results, time.strftime("%Y-%m-%d"))
    intro = (f"# Power cuts on the emulated board\n\nWritten by `bench/power_cuts.py` "
             f"(`scripts/bench --power-cuts`). Each file system commits every "
             f"{SWEEP_COMMIT} s; each cut is at a share of the files copied, as the guest "
             "reports it. old, new: the file holds that content; absent: a new file not "
             "there yet; damaged: anything else (empty, zero-filled, short, or an "
             "installed file gone); hidden copy left: whole when a complete copy had "
             "taken the directory's hidden name just before its rename.\n\n")
    args.out.write_text(intro + full)
    if args.readme:
        link = pathlib.Path(args.out).resolve().relative_to(args.readme.resolve().parent)
        replace_section(args.readme, "power-cut", f"{headline}Every cut: [{link}]({link}).\n")
    print(full)


if __name__ == "__main__":
    main()
