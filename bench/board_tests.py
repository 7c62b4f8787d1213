#!/usr/bin/env python3
"""How long the board tests take on two cores, and where the time goes.

    board_tests.py OUT.md BUILD_DIR [--cpus 0,1] [--readme PAGE] [--sizes README.md]

Runs every ctest labelled board in BUILD_DIR (the armhf build, its board
images made or kept by the first of them) with two at a time, pinned to
the cores --cpus names (taskset), as a maintainer would on a laptop; then
reads the logs of the boots the board tests' cases left in BUILD_DIR's
board-work: each boot's time to the guest's first report (the kernel and
the start-up's module loads) and to qemu's end. Writes OUT.md with a row
per test, and PAGE's <!-- board-tests --> section; with --sizes, the
updater's peak memory on the board (the VmHWM its shutdown reported) for
the sample update and the power-cut release, into that page's
<!-- board-memory --> section, beside its sizes. A run where any test fails
writes nothing and exits 1.
"""

import argparse
import dataclasses
import os
import pathlib
import re
import statistics
import subprocess
import sys
import time

from testbed.board.sweep import SWEEP_FILES
from testbed.sandbox.harness import BOARD_PREFIX
from report import measured, provenance, replace_section

JOBS = 2
RESULT = re.compile(r"Test +#\d+: (board\.\w+) \.+\W*(\w+)[^\d]*([\d.]+) sec")


def run_tests(build, cpus):
    """ctest -L board, JOBS at a time on cpus: ({test: (status, seconds)},
    the run's wall seconds, its output)."""
    command = ["taskset", "-c", cpus, "ctest", "--test-dir", str(build), "-L", "board",
               "-j", str(JOBS), "--output-on-failure"]
    begun = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    wall = time.monotonic() - begun
    tests = {name: (status, float(seconds))
             for name, status, seconds in RESULT.findall(result.stdout)}
    return tests, wall, result.stdout + result.stderr


@dataclasses.dataclass
class Boot:
    """One boot a case made, from its console log: seconds (on the host's
    clock) to the guest's first report and to qemu's end; where it ran an
    update, the guest's seconds from the update's start to its caller's
    status, the KiB its staged tree took, and the updater's peak resident
    memory (VmHWM, KiB) that the shutdown its reboot started reported."""
    case: str
    first: float
    last: float
    returned: float = None
    staged_kib: int = None
    peak_kib: int = None


def boots(work, since):
    """Each Boot the run left in work."""
    found = []
    for log in sorted(work.glob("**/boot*.log")):
        if log.stat().st_mtime < since:
            continue
        first = last = None
        started = returned = staged = peak = None
        # Each console line is logged after the host's seconds since qemu
        # started; a line may hold a carriage return of its own.
        for line in log.read_text(errors="replace").split("\n"):
            stamp = re.match(r" *(\d+\.\d+) ", line)
            if stamp is None:
                continue
            last = float(stamp.group(1))
            if first is None and BOARD_PREFIX in line:
                first = last
            # The start-up's own reports, stamped with the guest's uptime.
            said = re.search(re.escape(BOARD_PREFIX) + r"(updating|caller status=\S+) t=([\d.]+)",
                             line)
            if said and said.group(1) == "updating":
                started = float(said.group(2))
            elif said and started is not None and returned is None:
                returned = float(said.group(2)) - started
            sized = re.search(re.escape(BOARD_PREFIX) + r"(staged files=\d+|updater peak memory) "
                              r"kib=(\d+)", line)
            if sized and sized.group(1).startswith("staged"):
                staged = int(sized.group(2))
            elif sized:
                peak = int(sized.group(2))
        if first is not None:
            found.append(Boot(log.relative_to(work).parts[0], first, last, returned, staged,
                              peak))
    return found


def minutes(seconds):
    return f"{int(seconds // 60)} min {seconds % 60:.0f} s"


def write(out, readme, cpus, tests, wall, booted, run, sizes_page=None):
    """run: the provenance() of the code measured."""
    per_case = {}
    for boot in booted:
        per_case.setdefault(boot.case, []).append((boot.first, boot.last))
    lines = [f"Measured at {measured(run)}: `taskset -c {cpus} ctest -L board -j{JOBS}` in the armhf "
             f"build, the board images already made, {minutes(wall)} wall; the tests' own "
             f"times add up to {sum(s for _, s in tests.values()):.0f} s. The boots are "
             "those the cases of tests/board/test_board.py made (scripts/try-update --board "
             "boots in a directory of its own); seconds on the host's clock, which depend "
             "on how loaded the host was.", "",
             "| test | status | seconds | boots | median to the first report | median to "
             "qemu's end |", "|---|---|---:|---:|---:|---:|"]
    for name, (status, seconds) in sorted(tests.items(), key=lambda item: -item[1][1]):
        mine = per_case.get("test_" + name.split(".", 1)[1], [])
        timing = (f"{statistics.median(f for f, _ in mine):.1f} s | "
                  f"{statistics.median(e for _, e in mine):.1f} s" if mine else " | ")
        lines.append(f"| {name} | {status} | {seconds:.1f} | {len(mine) or ''} | {timing} |")
    out.write_text("\n".join(lines) + "\n")
    firsts = [boot.first for boot in booted]
    ends = [boot.last for boot in booted]
    returns = [boot.returned for boot in booted if boot.returned is not None]
    text = (f"The board tests take {minutes(wall)} on two cores (`taskset -c {cpus} ctest "
            f"--preset armhf -L board -j{JOBS}`, the image already built, measured at {measured(run)} "
            f"by `scripts/bench --board-tests`: "
            f"{os.path.relpath(out, readme.parent if readme else pathlib.Path.cwd())}). "
            f"Their {len(booted)} boots take {statistics.median(firsts):.1f} s (median) to "
            f"the start-up's first line, {max(firsts):.1f} s at most under that load, and "
            f"{statistics.median(ends):.1f} s to their end: times on the host's clock, which "
            "depend on its load.")
    if returns:
        text += (f" Over the {len(returns)} updates they start, the caller had its status "
                 f"{statistics.median(returns):.2f} s (median) after the update began, "
                 f"{max(returns):.2f} s at most: emulated times, on the guest's clock.")
    text += "\n"
    if readme:
        replace_section(readme, "board-tests", text)
    print(text, end="")
    memory = memory_text(booted, run)
    if memory and sizes_page:
        replace_section(sizes_page, "board-memory", memory)
    print(memory, end="")


# The cases whose updates the memory figures name: the sample update, and
# the power-cut measurements' release of SWEEP_FILES files, recorded to its
# reboot on ext4.
MEMORY_CASES = {"test_one_update_from_start_to_finish": "the sample update",
                "test_replayed_cuts_on_a_caching_disk_with_ext4":
                    f"the release of {SWEEP_FILES} files"}


def memory_text(booted, run):
    """The README's sentence on the updater's memory on the board, from the
    boots of MEMORY_CASES; empty where none reported it."""
    measured_updates = []
    for case, what in MEMORY_CASES.items():
        mine = [boot for boot in booted if boot.case == case and boot.peak_kib is not None]
        if mine:
            boot = max(mine, key=lambda boot: boot.peak_kib)
            measured_updates.append(f"{what}, {boot.peak_kib:,} KiB ({boot.staged_kib:,} KiB "
                                    "staged)")
    if not measured_updates:
        return ""
    return (f"On the emulated board (armhf, measured at {measured(run)} by `scripts/bench "
            "--board-tests`), the updater's peak resident memory, the kernel's `VmHWM`, was: "
            + "; ".join(measured_updates) + ". The staged tree is not in that figure: where "
            "`/tmp` is a tmpfs, as on most devices and on the board, the staged release takes "
            "as much of the device's RAM as it holds, until the reboot empties `/tmp`.\n")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--cpus", default="0,1")
    parser.add_argument("--readme", type=pathlib.Path)
    parser.add_argument("--sizes", type=pathlib.Path)
    args = parser.parse_args(argv)
    since = time.time()
    run = provenance()
    tests, wall, output = run_tests(args.build, args.cpus)
    failed = [name for name, (status, _) in tests.items() if status != "Passed"]
    if failed or not tests:
        print(output[-4000:], file=sys.stderr)
        print(f"board tests: {', '.join(failed) or 'none ran'}: nothing written", file=sys.stderr)
        return 1
    write(args.out, args.readme, args.cpus, tests, wall, boots(args.build / "board-work", since),
          run, args.sizes)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
