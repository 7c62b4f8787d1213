#!/usr/bin/env python3
"""What naming a copy costs the kernel, per file system.

    create_paths.py OUT CREATE_PATHS [--rounds N]

The updater's copies are unnamed files (O_TMPFILE) given their name with
linkat; where a file system refuses unnamed files, a hidden name and a
rename; cp creates each file at its name, and without -p leaves owner and
mode as they come. This times the four ways alone
(CREATE_PATHS, bench/create_paths.cpp), nothing flushed, on this machine's
kernel: ext4, f2fs and ext2 on loop devices over files in memory, so that
the time is the kernel's work per file rather than a disk's. Rounds turn
the order of the ways. Must run as root, in a mount namespace of its own
(scripts/bench --create-paths makes one).

Writes OUT (Markdown): per file system and way, the median seconds of the
calls and of the syncfs after them, and each way's ratio to the direct
creation.
"""

import argparse
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from report import scratch_in_memory  # noqa: E402

WAYS = ("unnamed", "hidden", "direct", "bare")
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
                order = WAYS[index % len(WAYS):] + WAYS[:index % len(WAYS)]
                for way in order:
                    taken = run_way(tool, mount / f"{way}{index}", way)
                    if index:
                        times[way].append(taken)
            results[fs] = times
        finally:
            subprocess.run(["umount", str(mount)], check=True)
            image.unlink()
    return results


def report(results, rounds, date):
    lines = [f"# Naming a copy, per file system\n\nWritten by `bench/create_paths.py` "
             f"(`scripts/bench --create-paths`), measured {date} on this workstation's kernel, "
             f"{rounds} rounds after a warm-up: {COUNT:,} files of {SIZE:,} bytes in one "
             "directory, each written whole, owner and mode set, then named; nothing "
             "flushed. The file systems are on loop devices over files in memory, so "
             "the times are the kernel's work per file. unnamed: `O_TMPFILE` and "
             "`linkat` (the updater); hidden: a hidden name and `renameat` (the updater "
             "where unnamed files are refused); direct: created at its name; bare: the "
             "same without setting owner and mode (`cp -r`). "
             "Medians; the ratio is to direct, calls and syncfs together.\n",
             "| file system | way | calls | syncfs after | per file | ratio to direct |",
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
                         f"{total(way) / COUNT * 1e6:.1f} µs | {total(way) / total('direct'):.2f} |")
    if missing:
        lines.append(f"\nNot measured: {', '.join(missing)}, which this kernel does not have.")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("tool", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    with scratch_in_memory("kestrune-create-paths-") as scratch:
        results = measure(args.tool.resolve(), args.rounds, scratch)
    text = report(results, args.rounds, time.strftime("%Y-%m-%d"))
    args.out.write_text(text)
    print(text)


if __name__ == "__main__":
    main()
