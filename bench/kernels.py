#!/usr/bin/env python3
"""The updater on each kernel the board can boot.

    kernels.py OUT BUILD_DIR

For each Debian release of testbed/board/image.py's KERNEL_SUITES (11, 12
and 13: their armmp kernels 5.10, 6.1 and 6.12), the board image with that
kernel and everything else from this machine's release
(BUILD_DIR/board-kernel-RELEASE, or BUILD_DIR/board for this machine's own
release), and on ext4 and f2fs: the sample update of the board's tests
(testbed/board/sample.py: the commands in order, the kernel's restart
line, then the install tree byte for byte with its modes and owners and
the new page served), and the power-cut sweep's first 1,000 files cut at
30 and 80 % of the files copied, each cut's disk mounted, every file
classified and the file system's check run. All of them side by side.
Writes OUT (Markdown): a row per kernel and file system.
"""

import argparse
import concurrent.futures
import pathlib

from report import measured, provenance, scratch_in_memory
from testbed.board.board import Board, BoardError, sha256
from testbed.board.image import KERNEL_SUITES, suite
from testbed.board.sample import page, run_sample
from testbed.board.sweep import (SWEEP_FILES, after_files_copied, release_level, sweep,
                                 sweep_trees)
from testbed.sandbox.harness import COMMANDS

FILE_SYSTEMS = ("ext4", "f2fs")
# The cuts on each kernel: the sweep's first half, cut at two shares.
CUT_FILES = SWEEP_FILES // 2
CUT_SHARES = (0.3, 0.8)


def image_of(build, release):
    return build / ("board" if release == suite() else f"board-kernel-{release}")


def sample_verdict(run):
    """"whole" when the sample update did all it should, else what it did
    not."""
    wrong = []
    if run.caller.get("status") != "0":
        wrong.append(f"caller status {run.caller.get('status')}")
    if not run.restarted:
        wrong.append("no restart line")
    if run.runs() != list(COMMANDS):
        wrong.append("commands " + ", ".join(run.runs()))
    if run.tree != run.expected:
        differ = sorted(set(run.tree.items()) ^ set(run.expected.items()))
        wrong.append(f"install tree differs at {', '.join(sorted({p for p, _ in differ}))[:200]}")
    if (run.served_after or {}).get("sha256") != sha256(page("2.0")):
        wrong.append("the new page not served")
    return "; ".join(wrong) or "whole"


def measure(build, work, release, fs):
    """The sample and the cuts on one kernel and file system: {kernel,
    sample, cuts: [release level], damaged, unclean}."""
    place = work / f"{release}-{fs}"
    board = Board(place / "sample", image_of(build, release))
    try:
        run = run_sample(board, fs)
        verdict = sample_verdict(run)
        kernel = next((text.split("kernel=", 1)[1].split()[0] for _, text in run.reports
                       if text.startswith("booted ")), "not reported")
    except BoardError as error:
        verdict, kernel = f"the board failed: {str(error).splitlines()[0]}", "not booted"
    installed, staged = place / "installed", place / "staged"
    installed.mkdir(parents=True)
    files = sweep_trees(installed, staged, CUT_FILES)
    rows = sweep(Board(place / "cuts", image_of(build, release)), fs, installed, staged, files,
                 after_files_copied(CUT_FILES), shares=CUT_SHARES)
    return {"kernel": kernel, "sample": verdict,
            "cuts": [(cut, release_level(counts)) for cut, counts, *_ in rows],
            "damaged": sum(counts["damaged"] for _, counts, *_ in rows),
            "unclean": sum(1 for *_, (fsck, _) in rows if fsck != 0)}


def report(results, when):
    lines = ["# The updater on each kernel the board boots", "",
             "Written by `bench/kernels.py` (`scripts/bench --kernels`). The board image with "
             "the armmp kernel (and its modules) of Debian 11, 12 or 13, everything else "
             f"from Debian 12. On each, the board tests' sample update (the commands in order, "
             "the kernel's restart line, the install tree byte for byte with its modes and "
             "owners, the new page served after the reboot), and an update of "
             f"{CUT_FILES} files (half of them replacing installed ones) cut at "
             f"{' and '.join(f'{int(s * 100)} %' for s in CUT_SHARES)} of the files copied, "
             "each file classified old, new, absent or damaged on the next boot and the file "
             "system's own check run.", "",
             f"Measured at {when} on the emulated board:", "",
             "| kernel | file system | sample update | cuts (files copied: release) "
             "| files damaged | file system check |",
             "|---|---|---|---|---:|---|"]
    for (release, fs), found in results.items():
        cuts = ", ".join(f"{cut}: {level}" for cut, level in found["cuts"])
        check = ("clean after every cut" if found["unclean"] == 0
                 else f"unclean after {found['unclean']}")
        number, _ = KERNEL_SUITES[release]
        lines.append(f"| {found['kernel']} (Debian {number}, {release}) | {fs} "
                     f"| {found['sample']} | {cuts} | {found['damaged']} | {check} |")
    lines += ["", "No kernel older than 5.10 can be fetched here. The updater's ways around "
              "what kernels before 5.8 and 5.9 lack (no `close_range`: each descriptor closed "
              "on its own; no mount points reported: a rename over one refused, and the file "
              "rewritten in place) are covered by tests that make this kernel answer as "
              "those do: the unit tests' `MountPointTest` with mount points hidden, and the "
              "end-to-end and board tests of the descriptors with `close_range` answered "
              "`ENOSYS`."]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("build", type=pathlib.Path)
    args = parser.parse_args()
    run = provenance()
    runs = [(release, fs) for release in KERNEL_SUITES for fs in FILE_SYSTEMS]
    with scratch_in_memory("kestrune-kernels-") as work, \
            concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
        futures = {r: pool.submit(measure, args.build.resolve(), work, *r) for r in runs}
        results = {r: future.result() for r, future in futures.items()}
    text = report(results, measured(run))
    args.out.write_text(text)
    print(text)


if __name__ == "__main__":
    main()
