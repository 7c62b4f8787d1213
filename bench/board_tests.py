#!/usr/bin/env python3
"""How long the board tests take on two cores, and where the time goes.

    board_tests.py OUT.md BUILD_DIR [--cpus 0,1] [--readme README.md]

Runs every ctest labelled board in BUILD_DIR (the armhf build, its board
images made or kept by the first of them) with two at a time, pinned to
the cores --cpus names (taskset), as a maintainer would on a laptop; then
reads the logs of the boots the board tests' cases left in BUILD_DIR's
board-work: each boot's time to the guest's first report (the kernel and
the start-up's module loads) and to qemu's end. Writes OUT.md with a row
per test, and the README's <!-- board-tests --> section. A run where any
test fails writes nothing and exits 1.
"""

import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import time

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


def boots(work, since):
    """Each boot the run left in work: (case, seconds to the guest's first
    report, seconds to qemu's end, the guest's seconds from an update's
    start to its caller's status, or None where the boot started none),
    from its console log."""
    found = []
    for log in sorted(work.glob("**/boot*.log")):
        if log.stat().st_mtime < since:
            continue
        first = last = None
        started = returned = None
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
        if first is not None:
            found.append((log.relative_to(work).parts[0], first, last, returned))
    return found


def minutes(seconds):
    return f"{int(seconds // 60)} min {seconds % 60:.0f} s"


def write(out, readme, cpus, tests, wall, booted, run):
    """run: the provenance() of the code measured."""
    per_case = {}
    for case, first, last, _ in booted:
        per_case.setdefault(case, []).append((first, last))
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
    firsts = [first for _, first, _, _ in booted]
    ends = [last for _, _, last, _ in booted]
    returns = [returned for *_, returned in booted if returned is not None]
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


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--cpus", default="0,1")
    parser.add_argument("--readme", type=pathlib.Path)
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
          run)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
