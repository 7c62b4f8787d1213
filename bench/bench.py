#!/usr/bin/env python3
"""Copy speed of the updater against what a user would write instead.

    bench.py OUT_DIR [--rounds N] [--shapes NAME,...]

Runs inside scripts/sandbox (scripts/bench starts it). Each contender is a
shell script with the updater's five commands around one copy tool (GNU cp
-r, busybox cp -r, rsync -r); the updater itself is the real binary. Every
run starts from the same state: the install tree read-only on its own file
system, empty (fresh) or holding every staged file (replace), nginx and a
hostapd stand-in running. A run is timed from its start until the last of
its processes has ended: for the updater, its detached process.

Runs alternate, updater then contender, over every contender in each round;
the first round is a warm-up and is dropped. Reported: the median time of
each, and the median of the per-pair ratios updater/contender. Also system
calls per regular file (strace -f -c, against a tree of the same directories
with no files), the updater's peak resident memory, and how many
descriptor-closing calls detaching makes at two open-file limits.

Writes OUT_DIR/results.json, OUT_DIR/results.md and a bar chart of the
ratios, OUT_DIR/ratios.png; with --readme, also the README's section
between its bench markers.
"""

import argparse
import json
import os
import pathlib
import random
import re
import resource
import shutil
import statistics
import subprocess
import time

# The harness lives in the test tree.

from testbed.sandbox.device import DST_ROOT, SRC_ROOT, Device, updater_binary
from testbed.sandbox.harness import COMMANDS, SANDBOX, proc_status
from testbed.sandbox.trees import not_mirrored
from report import HOST_TIMES, RATIOS, measured, provenance, ratio_chart, replace_section

MiB = 1 << 20

# The updater's commands before and after its copy, around each contender's.
COMMANDS_BEFORE, COMMANDS_AFTER = COMMANDS[:3], COMMANDS[3:]
CONTENDERS = {
    "GNU cp -r": "cp -r /tmp/build/. /opt/kestrune",
    "busybox cp -r": "busybox cp -r /tmp/build/. /opt/kestrune",
    "rsync -r": "rsync -r /tmp/build/ /opt/kestrune/",
}
UPDATER = "kestrune-update"


# Trees -----------------------------------------------------------------

def software_tree(root, rng):
    """Thousands of small files and a dozen of a few MB, in a few dozen
    directories, as a software release has."""
    dirs = [root / top / sub for top in ("bin", "lib", "share", "www", "etc", "var")
            for sub in ("a", "b", "c", "d", "e", "f")]
    for d in dirs:
        d.mkdir(parents=True)
    blob = rng.randbytes(64 * 1024)
    for i in range(3000):
        size = int(rng.lognormvariate(8, 1.3)) % (64 * 1024)
        (dirs[i % len(dirs)] / f"file{i:04d}.dat").write_bytes(blob[:size])
    for i in range(12):
        (dirs[i * 3] / f"big{i:02d}.bin").write_bytes(rng.randbytes((2 + i % 5) * MiB))


def metadata_tree(root, rng):
    """About 20 000 files of at most 4 KiB."""
    blob = rng.randbytes(4096)
    for d in range(100):
        directory = root / f"d{d:03d}"
        directory.mkdir(parents=True)
        for i in range(200):
            (directory / f"f{i:03d}").write_bytes(blob[:rng.randint(0, 4096)])


def bandwidth_tree(root, rng):
    """A few files of 200 MB."""
    root.mkdir(parents=True)
    block = rng.randbytes(8 * MiB)
    for i in range(3):
        with open(root / f"image{i}.bin", "wb") as f:
            for j in range(25):
                f.write(j.to_bytes(8, "big") + block[8:])


SHAPES = {
    "software": software_tree,
    "metadata": metadata_tree,
    "bandwidth": bandwidth_tree,
}


def skeleton_of(tree, root):
    """The same directories as tree, with no files."""
    for directory, dirs, _ in os.walk(tree):
        for d in dirs:
            (root / os.path.relpath(os.path.join(directory, d), tree)).mkdir(parents=True)


def regular_files(tree):
    return sum(len(files) for _, _, files in os.walk(tree))


# Runs ------------------------------------------------------------------

def contender_script(copy_command):
    path = SANDBOX / f"contender-{abs(hash(copy_command))}.sh"
    path.write_text("#!/bin/sh\n" + "\n".join(
        [*COMMANDS_BEFORE, copy_command, *COMMANDS_AFTER]) + "\n")
    return path


class Bench:
    def __init__(self):
        self.device = Device(install="mount")
        self.scripts = {name: contender_script(cmd) for name, cmd in CONTENDERS.items()}

    def ready(self, mode):
        """The state every run starts from: the staged tree, the install tree
        empty (fresh) or as the last run left it (replace), both services
        running."""
        self.device.reset(keep_staging=True, keep_install=mode == "replace")

    def start(self, contender, wrap=(), **options):
        program = None
        if contender != UPDATER:
            program = [*wrap, "/bin/sh", str(self.scripts[contender])]
        elif wrap:
            program = [*wrap, updater_binary()]
        return self.device.start(program=program, record=False, **options)

    def timed(self, contender, mode):
        """Seconds from the start of one run until all of it has ended."""
        self.ready(mode)
        begun = time.time()
        run = self.start(contender)
        if contender != UPDATER:
            run.started.wait()
            return time.time() - begun
        status = run.started.wait()
        if status != 0:
            raise SystemExit(f"the updater's caller got status {status}")
        run.detached_pid(timeout=600)
        return run.ending(timeout=600)[2] - begun

    def race(self, rounds, mode):
        """Alternating runs; the first round is a warm-up, dropped."""
        times = {name: [] for name in (UPDATER, *CONTENDERS)}
        ratios = {name: [] for name in CONTENDERS}
        for round_number in range(rounds + 1):
            for name in CONTENDERS:
                ours = self.timed(UPDATER, mode)
                self.check()
                theirs = self.timed(name, mode)
                self.check()
                if round_number > 0:
                    times[UPDATER].append(ours)
                    times[name].append(theirs)
                    ratios[name].append(ours / theirs)
        return times, ratios

    @staticmethod
    def check():
        # Byte comparisons after every run would cost more than the runs; a
        # count catches a run that left files out, and each shape and mode
        # gets one whole comparison in measure().
        if regular_files(DST_ROOT) < regular_files(SRC_ROOT):
            raise SystemExit("a run left files out of the install tree")

    def syscalls(self, contender, mode, tree_files):
        """System calls per regular file: the run on the staged tree less
        the same run on its directories alone, over the number of files."""
        skeleton = SANDBOX / "bench-skeleton"
        if not skeleton.exists():
            skeleton_of(SRC_ROOT, skeleton)
        tree_calls = self.count_calls(contender, mode)
        tree = SANDBOX / "bench-tree"
        shutil.move(str(SRC_ROOT), tree)
        shutil.copytree(skeleton, SRC_ROOT)
        try:
            skeleton_calls = self.count_calls(contender, mode)
        finally:
            shutil.rmtree(SRC_ROOT)
            shutil.move(str(tree), SRC_ROOT)
        return (tree_calls - skeleton_calls) / tree_files

    def count_calls(self, contender, mode):
        """System calls of one whole run on what is staged now."""
        self.ready("fresh")
        if mode == "replace":
            # The install tree holds every file of what is staged.
            subprocess.run(["cp", "-a", f"{SRC_ROOT}/.", str(DST_ROOT)], check=True)
        out = SANDBOX / "strace.txt"
        self.start(contender, wrap=("strace", "-f", "-c", "-o", str(out))).started.wait()
        return strace_total(out.read_text())

    def peak_memory(self):
        """The detached updater's peak resident set, read just before it
        ends (VmHWM), and what /usr/bin/time -v reports for the process it
        waits for, which is the caller the updater leaves at once."""
        self.ready("fresh")
        report = SANDBOX / "time-v.txt"
        run = self.device.start(holds=["disown#2"],
                                program=["/usr/bin/time", "-v", "-o", str(report),
                                         updater_binary()])
        run.wait_held("disown", occurrence=2, timeout=600)
        detached = run.detached_pid()
        peak_kib = int(proc_status(detached)["VmHWM"].split()[0])
        run.release("disown", occurrence=2)
        run.wait(timeout=600)
        caller = re.search(r"Maximum resident set size \(kbytes\): (\d+)", report.read_text())
        return {"detached_peak_kib": peak_kib, "caller_time_v_kib": int(caller.group(1))}

    def descriptor_closing(self):
        """close and close_range calls the detached process makes before its
        first command, at two open-file limits."""
        found = {}
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        for limit in sorted({1024, hard}):
            self.ready("replace")
            out = SANDBOX / "strace-close.txt"
            run = self.start(UPDATER, nofile=limit, wrap=(
                "strace", "-f", "-o", str(out), "-e",
                "trace=close,close_range,clone,clone3,vfork,fork,exit_group"))
            run.started.wait()
            found[limit] = closing_calls(out.read_text())
        return found


def strace_total(report):
    """The total number of calls from strace -c's summary, whose last line
    reads: % time, seconds, usecs/call, calls, [errors,] total."""
    for line in report.splitlines():
        if line.strip().endswith("total"):
            return int(line.split()[3])
    raise SystemExit("strace gave no summary:\n" + report)


def closing_calls(trace):
    """close and close_range calls of the updater's detached process, up to
    its first child."""
    lines = [line.split(None, 1) for line in trace.splitlines() if line[:1].isdigit()]
    started = lines[0][0]
    detached = None
    for pid, call in lines:
        if pid == started and re.match(r"(clone|clone3|fork|vfork)\(", call):
            detached = call.rsplit("=", 1)[1].strip()
            break
    count = 0
    for pid, call in lines:
        if pid != detached:
            continue
        if re.match(r"(clone|clone3|fork|vfork)\(", call):
            break
        if re.match(r"close(_range)?\(", call):
            count += 1
    return count


def median(values):
    return statistics.median(values) if values else float("nan")


def measure(shapes, rounds):
    bench = Bench()
    results = {"cores": os.cpu_count(), **provenance(), "rounds": rounds, "shapes": {}}
    rng = random.Random(20261218)
    # The commands alone, with nothing staged: what every run costs before
    # any copying.
    bench.device.reset()
    SRC_ROOT.mkdir()
    times, _ = bench.race(rounds, "fresh")
    results["nothing_staged"] = {name: median(v) for name, v in times.items()}
    print(f"nothing staged: {json.dumps(results['nothing_staged'])}", flush=True)
    for shape in shapes:
        bench.device.reset()
        staging_build = SANDBOX / "bench-build"
        shutil.rmtree(staging_build, ignore_errors=True)
        SHAPES[shape](staging_build, rng)
        shutil.move(str(staging_build), SRC_ROOT)
        shutil.rmtree(SANDBOX / "bench-skeleton", ignore_errors=True)
        files = regular_files(SRC_ROOT)
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(SRC_ROOT) for f in fs)
        entry = {"files": files, "bytes": size, "modes": {}}
        for mode in ("fresh", "replace"):
            print(f"{shape} / {mode}: {files} files, {size / MiB:.0f} MiB", flush=True)
            if mode == "replace":
                bench.timed(UPDATER, "fresh")
            times, ratios = bench.race(rounds, mode)
            # One whole comparison after the updater's own run.
            bench.timed(UPDATER, mode)
            missing = not_mirrored(SRC_ROOT, DST_ROOT)
            if missing:
                raise SystemExit(f"{shape}/{mode}: the install tree differs from the staged "
                                 f"one at {len(missing)} paths, {missing[0]!r} first")
            entry["modes"][mode] = {
                "median_seconds": {name: median(v) for name, v in times.items()},
                "median_ratio": {name: median(v) for name, v in ratios.items()},
                "runs": times,
            }
            for name in CONTENDERS:
                print(f"  {name:<14} updater/contender {median(ratios[name]):.3f}  "
                      f"({median(times[UPDATER]) * 1000:.1f} ms vs "
                      f"{median(times[name]) * 1000:.1f} ms)", flush=True)
        if shape == "metadata":
            calls = {}
            for mode in ("fresh", "replace"):
                calls[mode] = {name: bench.syscalls(name, mode, files)
                               for name in (UPDATER, "GNU cp -r", "busybox cp -r")}
            entry["syscalls_per_file"] = calls
            print(f"  system calls per file: {json.dumps(calls)}", flush=True)
        if shape == "bandwidth":
            entry["memory"] = bench.peak_memory()
            print(f"  memory: {entry['memory']}", flush=True)
        results["shapes"][shape] = entry
    results["descriptor_closing_calls"] = bench.descriptor_closing()
    print(f"descriptor-closing calls by open-file limit: {results['descriptor_closing_calls']}")
    bench.device.close()
    return results


def markdown(results):
    lines = [f"Measured on this machine ({measured(results)}), {results['cores']} cores, "
             f"{results['rounds']} rounds after a warm-up; times are medians, "
             "ratios the median of per-pair ratios updater/contender "
             f"(under 1.0: the updater is faster). The {HOST_TIMES}; the {RATIOS}.", "",
             "| tree | mode | updater | GNU cp -r | busybox cp -r | rsync -r "
             "| ratio vs GNU cp | ratio vs busybox | ratio vs rsync |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    for shape, entry in results["shapes"].items():
        for mode, m in entry["modes"].items():
            secs = m["median_seconds"]
            ratio = m["median_ratio"]
            lines.append(
                f"| {shape} ({entry['files']} files, {entry['bytes'] / MiB:.0f} MiB) | {mode} | "
                + " | ".join(f"{secs[n] * 1000:.1f} ms" for n in (UPDATER, *CONTENDERS))
                + " | " + " | ".join(f"{ratio[n]:.2f}" for n in CONTENDERS) + " |")
    fixed = results.get("nothing_staged")
    if fixed:
        lines += ["", "The same runs with nothing staged (the commands alone): " + ", ".join(
            f"{name} {seconds * 1000:.1f} ms" for name, seconds in fixed.items()) + "."]
    calls = results["shapes"].get("metadata", {}).get("syscalls_per_file")
    if calls:
        lines += ["", "System calls per regular file (metadata tree, `strace -f -c`):", "",
                  "| mode | updater | GNU cp -r | busybox cp -r |", "|---|---:|---:|---:|"]
        for mode, by in calls.items():
            lines.append(f"| {mode} | " + " | ".join(
                f"{by[n]:.2f}" for n in (UPDATER, "GNU cp -r", "busybox cp -r")) + " |")
    memory = results["shapes"].get("bandwidth", {}).get("memory")
    if memory:
        lines += ["", f"Peak resident memory of the updater on the bandwidth-bound tree: "
                  f"{memory['detached_peak_kib']} KiB (VmHWM of the detached process; "
                  f"`/usr/bin/time -v` sees only the caller, {memory['caller_time_v_kib']} KiB)."]
    closing = results.get("descriptor_closing_calls")
    if closing:
        lines += ["", "Descriptor-closing calls while detaching: " + ", ".join(
            f"{count} at an open-file limit of {limit}" for limit, count in closing.items()) + "."]
    return "\n".join(lines) + "\n"


def bar_chart(results, path):
    groups = [(shape, mode) for shape, entry in results["shapes"].items()
              for mode in entry["modes"]]
    ratio_chart(path, [f"{s}\n{m}" for s, m in groups],
                [(f"vs {name}", [results["shapes"][s]["modes"][m]["median_ratio"][name]
                                 for s, m in groups]) for name in CONTENDERS],
                f"kestrune-update against shell scripts around each copy tool\n"
                f"({measured(results)}, {results['cores']} cores; under 1.0: updater faster)",
                ylabel="median time ratio, updater / contender")


def headline(results, full):
    """The README's part: the ratios and the system calls per file, with a
    link to the whole results."""
    lines = [f"Measured on this machine ({measured(results)}), {results['cores']} cores: "
             "the updater's time over each contender's (median of per-pair ratios; under "
             f"1.0 the updater is faster); the {RATIOS}.", "",
             "| tree | mode | vs GNU cp -r | vs busybox cp -r | vs rsync -r |",
             "|---|---|---:|---:|---:|"]
    for shape, entry in results["shapes"].items():
        for mode, m in entry["modes"].items():
            lines.append(f"| {shape} | {mode} | " + " | ".join(
                f"{m['median_ratio'][name]:.2f}" for name in CONTENDERS) + " |")
    calls = results["shapes"].get("metadata", {}).get("syscalls_per_file")
    if calls:
        lines += ["", f"System calls per regular file: {calls['fresh'][UPDATER]:.2f} for a new "
                      f"file, {calls['replace'][UPDATER]:.2f} for one installed already (the "
                      "replace runs' installed files hold the staged bytes, so the updater "
                      "compares them and leaves them alone)."]
    lines += ["", f"Times, memory and the rest: [{full}]({full})."]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--readme", type=pathlib.Path)
    parser.add_argument("--report-from", type=pathlib.Path, metavar="JSON",
                        help="write the reports from an earlier run's results.json, "
                             "measuring nothing")
    args = parser.parse_args()
    if args.report_from:
        results = json.loads(args.report_from.read_text())
    else:
        results = measure(args.shapes.split(","), args.rounds)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "results.json").write_text(json.dumps(results, indent=1) + "\n")
    chart = "ratios.png"
    (out / "results.md").write_text(
        f"{markdown(results)}\n![Time ratios, updater over each contender]({chart})\n")
    bar_chart(results, out / chart)
    if args.readme:
        full = os.path.relpath(out / "results.md", args.readme.parent)
        replace_section(args.readme, "bench", headline(results, full))
    print(markdown(results))


if __name__ == "__main__":
    main()
