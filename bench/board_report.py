"""The board benchmark's reports: the full tables, the chart, and the
headline the pages show, from the results the runs gave."""

import json
import os
import statistics


from report import EMULATED_TIMES, RATIOS, measured, ratio_chart, replace_section
from testbed.board.sweep import SWEEP_CUTS
from board_contenders import (CHANGED_ALONE, COMMANDS_ONLY, CONTENDERS, FILE_SYSTEMS, NAMES,
                               READ_BOTH, SYNCED, TOOLS, UPDATER, WITHOUT_FLUSH, KiB, MiB)
from board_runs import AGAINST
from board_trees import PATCH_SHARE, RUNS, WRITE_OUT_RUNS


# Reports ---------------------------------------------------------------

def write_out_lines(results):
    """The report's part on the write-out floor, where it was measured: per
    file system and run, busybox cp -r and sync against rsync -r --fsync in
    the same rounds, beside the updater's own ratio to rsync -r --fsync from
    the timing runs."""
    floor = results.get("write-out")
    if not floor:
        return []
    when = results["measured"]["write-out floor"]
    lines = [f"The write-out floor (measured at {measured(when)}, {when['rounds']} rounds, each in "
             "a boot of its own): busybox cp -r with one sync after it, the fastest copy here "
             "with its bytes made durable all at once and nothing ordered, against rsync -r "
             "--fsync in the same rounds, and against busybox cp -r alone (what the sync "
             "costs it); beside them the updater's ratio to rsync -r --fsync in the timing "
             "runs above.", "",
             "| file system | tree | mode | busybox cp -r | busybox cp -r and sync | "
             "rsync -r --fsync | busybox cp -r and sync / rsync -r --fsync | "
             "busybox cp -r and sync / busybox cp -r | updater / rsync -r --fsync |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|"]
    for fs, by in floor.items():
        for shape, mode in WRITE_OUT_RUNS:
            cells = []
            for against in ("rsync-fsync", "busybox-cp"):
                per_round = round_ratios(by, SYNCED, against, shape, mode)
                cells.append(f"{median(per_round):.2f} ({spread(per_round)})")
            lines.append(
                f"| {fs} | {shape} | {mode} | "
                + " | ".join(f"{median(by.get(f'{c} {shape} {mode}', [])):.2f} s"
                             for c in ("busybox-cp", SYNCED, "rsync-fsync"))
                + f" | {' | '.join(cells)} | "
                f"{ratio(results['timing'].get(fs, {}), UPDATER, 'rsync-fsync', shape, mode):.2f} |")
    return lines + [""]


def against_report(timing, rounds, sizes, when, other, commit=""):
    """The report of measure_against's timing, the updater against other."""
    against = AGAINST[other]
    lines = [f"# {against.title}", "",
             f"Written by `bench/board_bench.py {against.option}` (`scripts/bench --board "
             f"{against.option}`), measured at {when}: the armhf updater as the board gets it "
             f"({sizes[UPDATER]:,} bytes) against {against.build} "
             f"({f'commit {commit}, ' if commit else ''}{sizes[other]:,} bytes), taking turns "
             f"in each of {rounds} rounds after a warm-up, on {against.trees}. Medians on the "
             "guest's clock; the "
             f"ratio is the median of per-round ratios (over 1.0: {against.over}), with the "
             f"lowest and highest round in brackets. The {EMULATED_TIMES}; the {RATIOS}.", "",
             f"| file system | tree | mode | updater | {NAMES[other]} | ratio |",
             "|---|---|---|---:|---:|---:|"]
    for fs, by in timing.items():
        for shape, mode in against.runs:
            if f"{UPDATER} {shape} {mode}" not in by:
                continue
            per_round = round_ratios(by, *against.ratio, shape, mode)
            lines.append(f"| {fs} | {shape} | {mode} | "
                         f"{median(by[f'{UPDATER} {shape} {mode}']):.2f} s | "
                         f"{median(by[f'{other} {shape} {mode}']):.2f} s | "
                         f"{median(per_round):.2f} ({min(per_round):.2f} to "
                         f"{max(per_round):.2f}) |")
    return "\n".join(lines) + "\n"



def versus_report(results, rounds, when, commits):
    """The report of measure_versus's results, the updater against itself at
    commits ({contender: commit}) and against busybox cp -r, with and
    without a sync after it: what each run cost (seconds, bytes written to
    the install disk, write requests, the file system's own commits), and the
    ratios its goals are stated in."""
    timing, written, counts = results
    first = next(iter(commits))
    lines = ["# The updater against itself at other commits, on the board", "",
             f"Written by `bench/board_bench.py --versus` (`scripts/bench --board --versus`), "
             f"measured at {when}: the updater as the board gets it against itself at "
             + ", ".join(f"commit {commit} ({NAMES.get(name, name)})"
                         for name, commit in commits.items())
             + ", busybox cp -r, and busybox cp -r with one sync after it, taking turns in "
             f"each of {rounds} rounds, each round in a boot of its own, on every tree and "
             "mode of the board benchmark but the sweep's. Medians; a ratio is the median of "
             "per-round ratios, with the lowest and highest round in brackets. Bytes are what "
             "the install disk was sent, write-back included; requests, the write requests it "
             "completed; commits, the file system's own (ext4's journal transactions, f2fs's "
             f"checkpoints; ext2 has none). The {EMULATED_TIMES}; the {RATIOS}.", ""]
    for fs, by in timing.items():
        lines += [f"## {fs}", "",
                  "| tree | mode | contender | seconds | MiB written | write requests | commits |",
                  "|---|---|---|---:|---:|---:|---:|"]
        runs = sorted({tuple(key.split(" ", 1)[1].split(" ")) for key in by})
        contenders = [UPDATER, *commits, "busybox-cp", "busybox-cp-sync"]
        for shape, mode in runs:
            for contender in contenders:
                key = f"{contender} {shape} {mode}"
                if key not in by:
                    continue
                done = counts[fs].get(key, [])
                lines.append(
                    f"| {shape} | {mode} | {NAMES.get(contender, contender)} | "
                    f"{median(by[key]):.2f} | {median(written[fs][key]) / (1 << 20):.2f} | "
                    f"{median([f for f, _ in done]):.0f} | {median([c for _, c in done]):.0f} |")
        lines += ["", "| tree | mode | bytes against the updater at "
                  f"{commits[first]} | time against busybox cp -r and sync | time against "
                  "busybox cp -r |", "|---|---|---:|---:|---:|"]
        for shape, mode in runs:
            if f"{UPDATER} {shape} {mode}" not in by:
                continue
            cells = []
            for theirs, of in ((first, written[fs]), ("busybox-cp-sync", by), ("busybox-cp", by)):
                per_round = round_ratios(of, UPDATER, theirs, shape, mode)
                cells.append(f"{median(per_round):.2f} ({min(per_round):.2f} to "
                             f"{max(per_round):.2f})" if per_round else "not measured")
            lines.append(f"| {shape} | {mode} | " + " | ".join(cells) + " |")
        lines.append("")
    return "\n".join(lines)


def floor_timing(results, fs):
    """The newest runs that time the commands alone on fs, with the
    contenders that ran in the same rounds; None where there are none."""
    for timing in (results.get("floor", {}).get(fs, {}), results["timing"].get(fs, {})):
        if f"{COMMANDS_ONLY} patch replace" in timing:
            return timing
    return None


def floor_phrase(floor, where=""):
    """The commands alone in the runs floor: their time (where, as " on
    FS"), and its share of busybox cp -r's patch time in the same rounds."""
    return (f"{median(floor[f'{COMMANDS_ONLY} patch replace']):.2f} s{where}, "
            f"{ratio(floor, COMMANDS_ONLY, 'busybox-cp', 'patch', 'replace'):.2f} of busybox "
            "cp -r's patch time in the same rounds")


def read_phrase(floor, where=""):
    """The commands around a read of both trees in the runs floor: their
    time, and its share of busybox cp -r's and rsync -r --fsync's patch
    time in the same rounds; None where that was not timed."""
    if f"{READ_BOTH} patch replace" not in floor:
        return None
    return (f"{median(floor[f'{READ_BOTH} patch replace']):.2f} s{where}, "
            f"{ratio(floor, READ_BOTH, 'busybox-cp', 'patch', 'replace'):.2f} of busybox cp "
            f"-r's and {ratio(floor, READ_BOTH, 'rsync-fsync', 'patch', 'replace'):.2f} of "
            "rsync -r --fsync's patch time in the same rounds")


# What a read of both trees is the floor of.
READ_FLOOR = "the floor under any copy that compares the staged bytes with the installed ones"


def floor_written(results, fs):
    """The bytes written to the install disk in the runs floor_timing finds
    for fs."""
    timing = floor_timing(results, fs)
    if timing is not None and timing is results.get("floor", {}).get(fs):
        return results.get("floor written", {}).get(fs, {})
    return results.get("written", {}).get(fs, {})


def changed_phrase(results, fs, where=""):
    """What rewriting only the patch release's changed files wrote to fs's
    install disk, against the bytes that changed and what the updater
    wrote in the same rounds; None where that was not measured."""
    written = floor_written(results, fs)
    if f"{CHANGED_ALONE} patch replace" not in written:
        return None
    changed = results["changed"]["patch replace"]
    alone = median(written[f"{CHANGED_ALONE} patch replace"])
    ours = median(written[f"{UPDATER} patch replace"])
    return (f"{alone / KiB:.0f} KiB{where}, {alone / changed:.2f} times the "
            f"{changed / KiB:.0f} KiB that changed, against the updater's {ours / KiB:.0f} KiB "
            f"({ours / changed:.2f} times) in the same rounds")


# What rewriting the changed files alone is the floor of.
WRITE_FLOOR = ("the floor under the bytes written by any copy that writes each changed file "
               "whole")


def measured_again(results, key):
    """ ", measured again on DATE with N rounds" where key (a file system, or
    "FS floor") was measured after the rest."""
    when = results.get("measured", {}).get(key)
    return f", measured again at {measured(when)} with {when['rounds']} rounds" if when else ""


def median(values):
    return statistics.median(values) if values else float("nan")


def round_ratios(timing, ours, theirs, shape, mode):
    """The updater's time over the other's, round by round: both ran in the
    same round of the same boot, so what drifts from round to round weighs
    on both."""
    pairs = zip(timing.get(f"{ours} {shape} {mode}", []),
                timing.get(f"{theirs} {shape} {mode}", []))
    return [a / b for a, b in pairs if b > 0]


def ratio(timing, ours, theirs, shape, mode):
    return median(round_ratios(timing, ours, theirs, shape, mode))


def markdown(results):
    timing = results["timing"]
    lines = [f"Measured at {measured(results)} on the emulated board (Cortex-A15, one CPU, "
             f"512 MiB, disks with `cache=directsync`), {results['rounds']} rounds after a "
             "warm-up, the disk images in the host's memory; times are medians on the guest's "
             "clock from the start to the reboot request, ratios the median of per-round "
             "ratios updater/contender (under 1.0: the updater is faster). "
             "\"without flush\" is the same updater with its flush (`fdatasync`, `fsync`, "
             "`syncfs`, `sync_file_range`) made a no-op; the cost of the flush is "
             "their ratio, with the lowest and highest of "
             "the rounds in brackets: the same run varies that much from round to round under "
             "emulation, and a range wholly under 1.0 means the run with the flush was the faster "
             f"one in every round. The {EMULATED_TIMES}; the {RATIOS}.", ""]
    written = results.get("written", {})
    for fs in (fs for fs in FILE_SYSTEMS if fs in timing):
        lines += [f"Install tree on {fs}{measured_again(results, fs)}:", "",
                  "| tree | mode | " + " | ".join(NAMES[c] for c in CONTENDERS)
                  + " | cost of the flush | " + " | ".join(f"vs {NAMES[t]}" for t in TOOLS)
                  + " | written by the updater / busybox cp -r, and changed |",
                  "|---|---|" + "---:|" * (len(CONTENDERS) + len(TOOLS) + 2)]
        for shape, mode in RUNS:
            secs = {c: median(timing[fs].get(f"{c} {shape} {mode}", [])) for c in CONTENDERS}
            ratios = {c: ratio(timing[fs], UPDATER, c, shape, mode)
                      for c in (WITHOUT_FLUSH, *TOOLS)}
            spread = round_ratios(timing[fs], UPDATER, WITHOUT_FLUSH, shape, mode)
            disk = {c: median(written.get(fs, {}).get(f"{c} {shape} {mode}", []))
                    for c in (UPDATER, "busybox-cp")}
            changed = results.get("changed", {}).get(f"{shape} {mode}", float("nan"))
            lines.append(
                f"| {shape} ({results['files'][shape]} files, "
                f"{results['bytes'][shape] / MiB:.0f} MiB) | {mode} | "
                + " | ".join(f"{secs[c]:.2f} s" for c in CONTENDERS)
                + f" | {ratios[WITHOUT_FLUSH]:.2f}x "
                f"({min(spread, default=0):.2f} to {max(spread, default=0):.2f}) | "
                + " | ".join(f"{ratios[t]:.2f}" for t in TOOLS)
                + f" | {disk[UPDATER] / MiB:.1f} / {disk['busybox-cp'] / MiB:.1f} MiB, "
                f"{changed / MiB:.1f} MiB |")
        floor = floor_timing(results, fs)
        if floor:
            again = "" if floor is timing[fs] else measured_again(results, f"{fs} floor")
            lines += ["", f"The updater's commands alone, with no copy (the patch release's "
                          f"disk{again}): {floor_phrase(floor)}."]
            read = read_phrase(floor)
            if read:
                lines[-1] += (f" With a read of every byte of both trees: {read}, "
                              f"{READ_FLOOR}.")
            rewritten = changed_phrase(results, fs)
            if rewritten:
                lines[-1] += (" With the changed files alone rewritten in place (busybox cp) "
                              f"and one sync, written to the disk: {rewritten}, {WRITE_FLOOR}.")
        lines.append("")
    lines += write_out_lines(results)
    lines += ["Power cuts: files damaged (empty, zero-filled, short, or an installed file "
              f"gone) after a cut at each share of the contender's own time, of "
              f"{results['files']['sweep']} files, half of them replacing installed ones:", "",
              "| file system | contender | " + " | ".join(f"cut at {int(s * 100)} %"
                                                     for s in SWEEP_CUTS) + " |",
              "|---|---|" + "---:|" * len(SWEEP_CUTS)]
    for fs, by in results["sweep"].items():
        for contender, rows in by.items():
            cells = []
            for row in rows:
                cell = str(row["counts"]["damaged"])
                if "partial" in row["left"]:
                    cell += " + a partial copy"
                cells.append(cell)
            lines.append(f"| {fs} | {NAMES[contender]} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def bar_chart(results, path):
    groups = [(fs, shape, mode) for fs in FILE_SYSTEMS if fs in results["timing"]
              for shape, mode in RUNS if shape != "sweep"]
    bars = [("updater / updater without flush", WITHOUT_FLUSH)] + [
        (f"updater / {NAMES[t]}", t) for t in TOOLS]
    ratio_chart(path, [f"{fs}\n{shape}\n{mode}" for fs, shape, mode in groups],
                [(label, [ratio(results["timing"][fs], UPDATER, other, shape, mode)
                          for fs, shape, mode in groups]) for label, other in bars],
                f"kestrune-update on the emulated board ({measured(results)}; "
                "under 1.0: the updater is faster)", size=(11, 4.5), tick_size=7)



def spread(values):
    """The lowest to the highest of the values that were measured."""
    values = [v for v in values if v == v]
    return f"{min(values):.2f} to {max(values):.2f}" if values else "not measured"


def headline(results, full):
    """The README's part: per file system, the range of the updater's ratios
    and of the flush's cost over every tree and mode, a patch release's time
    and bytes written against what changed, and the most files each
    contender's power cuts damaged; with a link to the whole results."""
    timing = results["timing"]
    written = results.get("written", {})
    tools = [t for t in TOOLS if any(t in key for fs in timing for key in timing[fs])]
    systems = [fs for fs in FILE_SYSTEMS if fs in timing]
    again = "".join(f"; {fs}{measured_again(results, fs)}" for fs in results.get("measured", {})
                    if " " not in fs)
    lines = [f"Measured at {measured(results)} on the emulated board ({results['rounds']} rounds"
             f"{again}; ranges over every tree and mode, each the median of per-round ratios "
             f"updater/contender; the {RATIOS}):", "",
             "| install file system | cost of the flush | "
             + " | ".join(f"vs {NAMES[t]}" for t in tools) + " |",
             "|---|---:|" + "---:|" * len(tools)]
    for fs in systems:
        cells = [spread([ratio(timing[fs], UPDATER, other, shape, mode)
                         for shape, mode in RUNS if shape != "patch"])
                 for other in (WITHOUT_FLUSH, *tools)]
        lines.append(f"| {fs} | " + " | ".join(cells) + " |")
    patch = [fs for fs in systems if f"{UPDATER} patch replace" in timing[fs]]
    if patch:
        changed = results["changed"]["patch replace"]
        lines += ["", f"A patch release ({int(PATCH_SHARE * 100)} % of the software tree's "
                      f"files changed, {changed / MiB:.1f} MiB), replacing the installed one: "
                  + "; ".join(
                      f"on {fs} the updater took "
                      f"{ratio(timing[fs], UPDATER, 'busybox-cp', 'patch', 'replace'):.2f} of "
                      f"busybox cp -r's time and wrote "
                      f"{median(written[fs][f'{UPDATER} patch replace']) / MiB:.1f} MiB to the "
                      f"disk (busybox cp -r "
                      f"{median(written[fs]['busybox-cp patch replace']) / MiB:.1f} MiB)"
                      for fs in patch) + "."]
    floors = {fs: floor_timing(results, fs) for fs in patch}
    floors = {fs: floor for fs, floor in floors.items() if floor}
    if floors:
        lines += ["", "The updater's commands alone (the services stopped, the remount, the "
                      "reboot request), with no copy between them, took "
                  + "; ".join(floor_phrase(floor, f" on {fs}") for fs, floor in floors.items())
                  + ": the floor under any copy's time on the board."]
    reads = [read_phrase(floor, f" on {fs}") for fs, floor in floors.items()]
    if any(reads):
        lines += ["", "The same commands around a read of every byte of both trees took "
                  + "; ".join(phrase for phrase in reads if phrase) + f": {READ_FLOOR}."]
    rewrites = [changed_phrase(results, fs, f" on {fs}") for fs in floors]
    if any(rewrites):
        lines += ["", "Rewriting only the patch release's changed files, each whole in place "
                      "(busybox cp), and one sync wrote "
                  + "; ".join(phrase for phrase in rewrites if phrase) + f": {WRITE_FLOOR}."]
    if results.get("write-out"):
        def synced(against):
            return {fs: spread([ratio(by, SYNCED, against, shape, mode)
                                for shape, mode in WRITE_OUT_RUNS])
                    for fs, by in results["write-out"].items()}
        to_busybox = synced("busybox-cp")
        lines += ["", "busybox cp -r with one sync after it, its bytes made durable all at once "
                      "and nothing ordered, took "
                  + "; ".join(f"{phrase} of rsync -r --fsync's time and {to_busybox[fs]} of "
                              f"busybox cp -r's own on {fs}"
                              for fs, phrase in synced("rsync-fsync").items())
                  + " (every tree, fresh and replacing; medians of per-round ratios): what a "
                    "copy that keeps its promise across a power cut would cost if keeping its "
                    "order cost nothing."]
    worst = {}
    for fs, by in results["sweep"].items():
        for contender, rows in by.items():
            worst[(fs, contender)] = max(row["counts"]["damaged"] for row in rows)
    lines += ["", "Most files damaged by one power cut (of "
              f"{results['files']['sweep']}): " + "; ".join(
                  f"{fs}: " + ", ".join(f"{NAMES[c]} {n}" for (f, c), n in worst.items()
                                        if f == fs)
                  for fs in dict.fromkeys(f for f, _ in worst)) + ".",
              "", f"Every tree, time and cut: [{full}]({full})."]
    return "\n".join(lines) + "\n"


def report(results, out, readme):
    out.mkdir(parents=True, exist_ok=True)
    (out / "board.json").write_text(json.dumps(results, indent=1) + "\n")
    text = markdown(results)
    (out / "board.md").write_text(f"{text}\n![Time ratios on the board](board.png)\n")
    bar_chart(results, out / "board.png")
    if readme:
        full = os.path.relpath(out / "board.md", readme.parent)
        replace_section(readme, "bench-board", headline(results, full))
    print(text)

