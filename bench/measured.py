#!/usr/bin/env python3
"""What was measured when: one table of every document of figures, the
commit and date each of its runs recorded, and what kind of figure it
holds, written between the <!-- measured --> markers of doc/benchmarks.md.

    measured.py [--check]

Read from the documents themselves (the lines their benchmarks wrote), so
the table cannot say other than they do. scripts/bench writes it after
every benchmark; with --check it only says whether the page's table is the
one the documents give (a test runs that), and exits 1 when it is not.
"""

import pathlib
import re
import sys

from report import replace_section

DOC = pathlib.Path(__file__).resolve().parent.parent / "doc"
PAGE = DOC / "benchmarks.md"
# (document, below doc/; what it holds; what kind of figures)
DOCUMENTS = (
    ("bench/results.md", "the updater against cp -r and rsync -r on this machine",
     "ratios; times on this machine"),
    ("bench/board.md", "the same on the emulated board, with the flush's cost, the floors "
     "and the cuts", "ratios; emulated times; bytes written; files damaged"),
    ("bench/before.md", "the updater against itself before it compared bytes",
     "ratios; emulated times"),
    ("bench/size-optimized.md", "the updater against itself optimised for size",
     "ratios; emulated times"),
    ("bench/versus.md", "the updater against itself at earlier commits and against busybox "
     "cp -r, with and without a sync", "ratios; emulated times; bytes written; write "
     "requests and commits"),
    ("bench/create-paths.md", "what each way of naming a copy costs the kernel",
     "ratios; times here and emulated"),
    ("bench/power-cut-sweep.md", "power cuts during an update, by file system",
     "files old, new, absent, damaged"),
    ("bench/replayed-cuts.md", "cuts replayed from a disk that caches writes",
     "files damaged"),
    ("bench/flash-cuts.md", "the kernel's emulated power cuts on UBIFS on raw NAND flash",
     "files old, new, absent, damaged"),
    ("bench/kernels.md", "the sample update and power cuts on each kernel the board boots",
     "files old, new, absent, damaged"),
    ("bench/board-tests.md", "how long the board tests take on two cores",
     "times on this machine"),
    ("fleet.md", "an update file through SWUpdate, and a rollout to many devices",
     "emulated times; an estimate"),
    ("../README.md", "the board binaries' sizes, written by their size tests, and the "
     "updater's peak memory on the board", "bytes; KiB"),
)
# How a benchmark says when it measured: "commit 1234567, 2026-12-21" (with
# "+changes" where the work tree differed from the commit), or, before runs
# recorded their commit, "measured 2026-12-19" or "Replayed 2026-12-21".
WITH_COMMIT = re.compile(r"commit ([0-9a-f]{7,}(?:\+changes)?|not recorded), (\d{4}-\d{2}-\d{2})")
WITHOUT = re.compile(r"(?:[Mm]easured|Replayed)(?: again)?(?: on)? (\d{4}-\d{2}-\d{2})")


def runs(text):
    """The distinct (commit or None, date) a document says it was measured
    at, in the order it says them."""
    found = []
    for line in text.splitlines():
        said = ([(None if commit == "not recorded" else commit, date)
                 for commit, date in WITH_COMMIT.findall(line)]
                or [(None, date) for date in WITHOUT.findall(line)])
        for run in said:
            if run not in found:
                found.append(run)
    return found


def table():
    lines = ["| document | what it holds | measured at | figures |", "|---|---|---|---|"]
    for name, what, kinds in DOCUMENTS:
        path = DOC / name
        found = runs(path.read_text()) if path.exists() else []
        when = "; ".join(f"commit {commit}, {date}" if commit else
                         f"{date} (its commit not recorded)" for commit, date in found)
        lines.append(f"| [{name}]({name}) | {what} | {when or 'not measured'} | {kinds} |")
    return ("What was measured when, as each document records it (written by "
            "`bench/measured.py` from the documents):\n\n" + "\n".join(lines) + "\n")


def main(argv):
    text = table()
    if argv[1:] == ["--check"]:
        shown = PAGE.read_text().split("<!-- measured:begin -->\n", 1)[1]
        if not shown.startswith(text + "<!-- measured:end -->"):
            print(f"measured: {PAGE}'s table is not the documents' own: run bench/measured.py",
                  file=sys.stderr)
            return 1
        return 0
    if argv[1:]:
        print(__doc__, file=sys.stderr)
        return 2
    replace_section(PAGE, "measured", text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
