#!/usr/bin/env python3
"""What naming a copy costs the kernel, per file system.

    create_paths.py OUT CREATE_PATHS [--rounds N] [--board BOARD_DIR TOOL]

The updater's copies are unnamed files (O_TMPFILE) given their name with
linkat; where a file system refuses unnamed files, a hidden name and a
rename; cp creates each file at its name, and without -p leaves owner and
mode as they come. This times the four ways alone
(CREATE_PATHS, bench/create_paths.cpp), nothing flushed, on this machine's
kernel: ext4, f2fs and ext2 on loop devices over files in memory, so that
the time is the kernel's work per file rather than a disk's. Rounds turn
the order of the ways. Must run as root, in a mount namespace of its own
(scripts/bench --create-paths makes one).

With --board, the same on the emulated board as well (testbed/board; BOARD_DIR
holds its benchmark image, testbed/board/image.py --bench, and TOOL is
CREATE_PATHS built for it): its kernel has f2fs, and its processor is the
one on which the updater trails busybox cp -r.

Writes OUT (Markdown): per file system and way, the median seconds of the
calls and of the syncfs after them, and each way's ratio to the direct
creation.
"""

import argparse
import pathlib
import re
import shutil
import statistics
import subprocess


from report import RATIOS, measured, provenance, scratch_in_memory
from testbed.board.board import PREFIX, Board

WAYS = ("unnamed", "hidden", "direct", "bare", "replace", "truncate")
# The ways over files already there, each measured against cp's.
REPLACING = ("replace", "truncate")
FILE_SYSTEMS = {"ext4": ["mkfs.ext4", "-q", "-F"], "f2fs": ["mkfs.f2fs", "-q", "-f"],
                "ext2": ["mkfs.ext2", "-q", "-F"]}
COUNT, SIZE = 2000, 2048


def run_way(tool, directory, way):
    directory.mkdir()
    out = subprocess.run([str(tool), way, str(directory), str(COUNT), str(SIZE)],
                         capture_output=True, text=True, check=True).stdout.split()
    shutil.rmtree(directory)
    subprocess.run(["sync"], check=True)
    return float(out[0]), float(out[1])


def kernel_file_systems():
    with open("/proc/filesystems", encoding="ascii") as listing:
        return {line.split()[-1] for line in listing if line.strip()}


def measure(tool, rounds, scratch):
    results = {}
    known = kernel_file_systems()
    for fs, mkfs in FILE_SYSTEMS.items():
        if fs not in known:
            results[fs] = None
            continue
        image, mount = scratch / f"{fs}.img", scratch / fs
        with open(image, "wb") as disk:
            disk.truncate(512 << 20)
        subprocess.run(mkfs + [str(image)], check=True, capture_output=True)
        mount.mkdir()
        subprocess.run(["mount", "-o", "loop", str(image), str(mount)], check=True)
        try:
            times = {way: [] for way in WAYS}
            # Round 0 warms the file system up and is dropped.
            for index in range(rounds + 1):
                for way in order_of(index):
                    taken = run_way(tool, mount / f"{way}{index}", way)
                    if index:
                        times[way].append(taken)
            results[fs] = times
        finally:
            subprocess.run(["umount", str(mount)], check=True)
            image.unlink()
    return results


def order_of(index):
    """The ways in round index: the order turns each round."""
    return WAYS[index % len(WAYS):] + WAYS[:index % len(WAYS)]


def measure_on_board(board_dir, tool, rounds, scratch):
    """The same rounds on the emulated board, in one boot, each file system
    made afresh on its install disk (a file in the host's memory)."""
    staging = scratch / "board-staging"
    staging.mkdir()
    shutil.copy2(tool, staging / "create-paths")
    plan = [(fs, index, way) for fs in FILE_SYSTEMS for index in range(rounds + 1)
            for way in order_of(index)]
    (staging / "plan").write_text("".join(f"{fs} {way} {COUNT} {SIZE}\n"
                                          for fs, _, way in plan))
    disk = scratch / "board-install.img"
    with open(disk, "wb") as image:
        image.truncate(512 << 20)
    boot = Board(scratch / "boots", board_dir).boot("paths", {"install": disk},
                                                      staging=staging)
    results = {fs: {way: [] for way in WAYS} for fs in FILE_SYSTEMS}
    index = -1
    try:
        for fs, round_number, way in plan:
            index, _, found = boot.wait_for(
                re.escape(PREFIX) + rf"paths fs={fs} way={way} "
                r"calls=([0-9.]+) syncfs=([0-9.]+)", 900, start=index + 1)
            if round_number:
                results[fs][way].append((float(found.group(1)), float(found.group(2))))
        boot.wait_powered_down(300)
    finally:
        boot.close()
    return results


def table(results):
    lines = ["| file system | way | calls | syncfs after | per file | ratio to direct, "
             "or to truncate |",
             "|---|---|---:|---:|---:|---:|"]
    missing = [fs for fs, times in results.items() if times is None]
    for fs, times in results.items():
        if times is None:
            continue

        def total(way, times=times):
            return statistics.median(c + s for c, s in times[way])
        for way in WAYS:
            calls = statistics.median(c for c, _ in times[way])
            synced = statistics.median(s for _, s in times[way])
            lines.append(f"| {fs} | {way} | {calls:.3f} s | {synced:.3f} s | "
                         f"{total(way) / COUNT * 1e6:.1f} µs | "
                         f"{total(way) / total('truncate' if way in REPLACING else 'direct'):.2f} |")
    if missing:
        lines.append(f"\nNot measured: {', '.join(missing)}, which this kernel does not have.")
    return lines


def report(results, rounds, when, board=None):
    lines = [f"# Naming a copy, per file system\n\nWritten by `bench/create_paths.py` "
             f"(`scripts/bench --create-paths`), measured at {when} on this workstation's kernel"
             f"{' and on the emulated board' if board else ''}, "
             f"{rounds} rounds after a warm-up: {COUNT:,} files of {SIZE:,} bytes in one "
             "directory, each written whole, owner and mode set, then named; nothing "
             "flushed. The file systems are on loop devices over files in memory (on "
             "the board, a disk that is a file in the host's memory), so "
             "the times are the kernel's work per file. unnamed: `O_TMPFILE` and "
             "`linkat` (the updater); hidden: a hidden name and `renameat` (the updater "
             "where unnamed files are refused); direct: created at its name; bare: the "
             "same without setting owner and mode (`cp -r`). Over as many files already "
             "there, written out first: replace, an unnamed file, a hidden name and a "
             "rename over the file (the updater's replacement); truncate, the file opened "
             "with `O_TRUNC` and written over (`cp -r`). "
             "Medians; the ratio is to direct (to truncate for the two that replace), "
             f"calls and syncfs together. The times depend on how loaded the host was "
             f"(on the board, its emulated clock): plan with the ratios; the {RATIOS}.\n",
             *table(results)]
    if board:
        lines += ["", "## On the emulated board", "",
                  "One Cortex-A15 under qemu-system-arm, the board benchmark's image and "
                  "kernel, one boot; each file system made afresh on the install disk.", "",
                  *table(board)]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("tool", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--board", type=pathlib.Path, nargs=2, metavar=("BOARD_DIR", "TOOL"))
    args = parser.parse_args()
    board = None
    run = provenance()
    with scratch_in_memory("kestrune-create-paths-") as scratch:
        results = measure(args.tool.resolve(), args.rounds, scratch)
        if args.board:
            board = measure_on_board(args.board[0].resolve(), args.board[1].resolve(),
                                     args.rounds, scratch)
    text = report(results, args.rounds, measured(run), board)
    args.out.write_text(text)
    print(text)


if __name__ == "__main__":
    main()
