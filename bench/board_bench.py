#!/usr/bin/env python3
"""The updater on the emulated board against what a user would write instead.

    board_bench.py OUT_DIR BOARD_DIR [--rounds N] [--jobs N] [--readme README]
    board_bench.py OUT_DIR BOARD_DIR --again FS... [--rounds N] [--jobs N] [--readme README]
    board_bench.py OUT_DIR BOARD_DIR --floor [--rounds N] [--jobs N] [--readme README]
    board_bench.py OUT_DIR BOARD_DIR --write-out [--rounds N] [--jobs N] [--readme README]
    board_bench.py OUT_DIR BOARD_DIR --report-from board.json [--readme README]
    board_bench.py OUT_DIR BOARD_DIR --size-optimized SMALL USUAL [--rounds N] [--jobs N]
    board_bench.py OUT_DIR BOARD_DIR --before BEFORE USUAL COMMIT [--rounds N] [--jobs N]
    board_bench.py OUT_DIR BOARD_DIR --versus BINARY:COMMIT... [--rounds N] [--jobs N]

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
the patch release and the software tree's replace: OUT_DIR/before.md. With
--versus, the updater against itself built at each COMMIT (BINARY, for the
board) and against busybox cp -r, with and without one sync after it, on
every tree and mode but the sweep's, each round in a boot of its own, with
the bytes, flushes and file system commits of every run: OUT_DIR/versus.md
(and versus.json).
"""

import argparse
import json
import os
import pathlib


from report import measured, provenance, scratch_in_memory
from board_contenders import BEFORE, FILE_SYSTEMS, SMALL, UPDATER
from board_report import against_report, report, versus_report
from board_runs import (AGAINST, measure, measure_again, measure_against, measure_versus,
                        measure_write_out)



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
    parser.add_argument("--versus", nargs="+", metavar="BINARY:COMMIT",
                        help="time the updater against itself built at each COMMIT "
                             "(BINARY, for the board) and against busybox cp -r, with and "
                             "without a sync, and write OUT_DIR/versus.md")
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
    if args.versus:
        run = provenance()
        builds = {}
        for given in args.versus:
            binary, commit = given.rsplit(":", 1)
            builds[f"kestrune-update-at-{commit}"] = (pathlib.Path(binary).resolve(), commit)
        with scratch_in_memory("kestrune-versus-", args.board_dir.parent) as work:
            results = measure_versus(args.board_dir.resolve(), work, args.rounds, args.jobs,
                                     {name: binary for name, (binary, _) in builds.items()})
        (args.out / "versus.json").write_text(json.dumps(
            {**run, "rounds": args.rounds, "results": results}, indent=1) + "\n")
        text = versus_report(results, args.rounds, measured(run),
                             {name: commit for name, (_, commit) in builds.items()})
        (args.out / "versus.md").write_text(text)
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


if __name__ == "__main__":
    main()
