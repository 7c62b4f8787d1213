"""What the benchmarks share: what they measured (the commit and the date
of the run) and how to read their figures, their section of the README,
the chart of their ratios, and their scratch space."""

import contextlib
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent

# How to read the two kinds of figure, said next to them.
RATIOS = ("ratios are taken within each round, between runs side by side, and compare "
          "across runs")
EMULATED_TIMES = ("times are on the emulated board's clock and depend on how loaded the host "
                  "was: compare them within one run only, and plan with the ratios")
HOST_TIMES = ("times are this machine's and depend on its load: compare them within one run "
              "only")


def provenance():
    """{"commit", "date"} of the run about to be measured: the commit the
    work tree is at (with "+changes" when it differs from it, so that such
    figures are not taken for the commit's) and today's date."""
    def git(*args):
        return subprocess.run(["git", "-C", str(REPO), *args], capture_output=True, text=True,
                              check=False).stdout.strip()
    commit = git("rev-parse", "--short=7", "HEAD") or "unknown"
    if git("status", "--porcelain", "--untracked-files=no", "--", "src", "bench", "testbed", "tests"):
        commit += "+changes"
    return {"commit": commit, "date": time.strftime("%Y-%m-%d")}


def measured(what):
    """"commit C, DATE" of a provenance() (or of results that hold one);
    results from before runs recorded their commit say so."""
    return f"commit {what.get('commit', 'not recorded')}, {what['date']}"


@contextlib.contextmanager
def scratch_in_memory(prefix, fallback=None):
    """A scratch directory in the host's memory (/dev/shm) where it has one,
    else in fallback (or the usual temporary place); removed afterwards.
    Disk images there cost the host no disk latency, which would otherwise
    add itself, and the other runs' load, to what is measured."""
    shm = pathlib.Path("/dev/shm")
    work = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=shm if shm.is_dir() else fallback))
    try:
        yield work
    finally:
        shutil.rmtree(work, ignore_errors=True)


def replace_section(readme, name, text):
    """Puts text between the README's <!-- NAME:begin --> and
    <!-- NAME:end --> markers."""
    begin, end = f"<!-- {name}:begin -->", f"<!-- {name}:end -->"
    content = readme.read_text()
    if begin not in content or end not in content:
        raise SystemExit(f"{readme} has no {begin} ... {end} section")
    head, rest = content.split(begin, 1)
    readme.write_text(f"{head}{begin}\n{text}{end}{rest.split(end, 1)[1]}")


def ratio_chart(path, ticks, bars, title, size=(9, 4.2), tick_size=None,
                ylabel="median time ratio"):
    """A grouped bar chart of time ratios at path (PNG): one group per tick
    label, one bar per (label, values) in bars, and a line at 1.0."""
    os.environ.setdefault("MPLCONFIGDIR", tempfile.mkdtemp())
    import matplotlib  # pylint: disable=import-outside-toplevel
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # pylint: disable=import-outside-toplevel

    width = 0.8 / len(bars)
    fig, ax = plt.subplots(figsize=size, dpi=100)
    for i, (label, values) in enumerate(bars):
        xs = [g + (i - (len(bars) - 1) / 2) * width for g in range(len(ticks))]
        ax.bar(xs, values, width, label=label)
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_xticks(range(len(ticks)), ticks, fontsize=tick_size)
    ax.set_ylabel(ylabel)
    ax.set_title(title, fontsize=10)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
