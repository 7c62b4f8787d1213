"""The power-cut sweep on the emulated board, for the board's tests and its
benchmark: an update cut at chosen moments, each on a fresh copy of the same
disk, and what each cut left, file by file, with the file system's own
check."""

import random
import re
import subprocess

from testbed.sandbox.harness import HIDDEN_AREA

from .board import PREFIX, make_disk, read_results, results_disk, sha256


# The power-cut sweep: a release of about 2,000 small files in 20
# directories, half of them replacing installed files, with the power cut
# at shares of the copy that the guest reports, not at moments of the
# host's clock.
SWEEP_FILES = 2000
SWEEP_CUTS = (0.3, 0.55, 0.8, 0.95)
# The copy takes seconds under emulation, where a device's takes minutes: the
# file systems commit every second instead of every 5 (ext4) or 60 (f2fs),
# so that each cut falls after commits made during the copy.
SWEEP_COMMIT = 1


def sweep_trees(installed, staged, count=SWEEP_FILES):
    """Lays out the installed and the staged tree, count files (the first
    count of the same release); returns, for each file, (SHA-256 of its
    installed content or None, SHA-256 of the staged one, size of the
    staged one)."""
    rng = random.Random(2026)
    files = {}
    for i in range(count):
        relative = f"d{i % 20:02d}/f{i:04d}"
        new = f"new {relative} ".encode() * rng.randint(20, 600)
        old = None
        if i % 2 == 0:
            old = f"old {relative} ".encode() * rng.randint(20, 600)
            path = installed / relative
            path.parent.mkdir(mode=0o755, parents=True, exist_ok=True)
            path.write_bytes(old)
        path = staged / relative
        path.parent.mkdir(mode=0o755, parents=True, exist_ok=True)
        path.write_bytes(new)
        files[relative] = (sha256(old) if old else None, sha256(new), len(new))
    return files


def classify(files, results):
    """How a cut left each file: old, new, absent (a new file not there yet,
    which is fine) or damaged (anything else: empty, zero-filled, short, or
    an old file gone), and the names no file should have (a copy in
    progress left visible)."""
    entries, digests = results
    counts = {"old": 0, "new": 0, "absent": 0, "damaged": 0}
    damaged = []
    for relative, (old, new, _size) in files.items():
        found = digests.get("/" + relative)
        if found == new:
            counts["new"] += 1
        elif old is not None and found == old:
            counts["old"] += 1
        elif found is None and old is None and "/" + relative not in entries:
            counts["absent"] += 1
        else:
            counts["damaged"] += 1
            size = entries.get("/" + relative, (None, 0, 0, 0, None))[4]
            zeros = size and found == sha256(bytes(size))
            damaged.append(f"{relative} ({'missing' if size is None else 'empty' if size == 0 else 'zero-filled' if zeros else f'{size} bytes'})")
    expected = {"/" + relative for relative in files} | {f"/d{i:02d}" for i in range(20)}
    # A name no file has: a copy left under the directory's hidden name. It
    # is partial unless it holds the whole new content of a file there (the
    # cut fell between its naming and its rename), which the next copy in
    # that directory takes over. What a hidden area holds is no installed
    # name: a release prepared there, which the next run removes.
    new_by_directory = {}
    for relative, (_old, new, _size) in files.items():
        new_by_directory.setdefault(relative.rsplit("/", 1)[0], set()).add(new)
    leftovers = []
    for name in sorted(entries):
        if name in expected or name.startswith("/lost+found") or in_hidden_area(name):
            continue
        whole = digests.get(name) in new_by_directory.get(name[1:].rsplit("/", 1)[0], ())
        leftovers.append((name, "whole" if whole else "partial"))
    return counts, damaged, leftovers


def in_hidden_area(name):
    """Whether the entry named so (from the install root) is a hidden area
    or inside one: where the updater prepares a release, out of reach of
    the tree's users."""
    return HIDDEN_AREA.decode() in name.split("/")


def release_level(counts):
    """What a cut left of the release as a whole, from classify()'s counts:
    "old" (no file new yet), "new" (every file new), or "mix"."""
    if counts["new"] == 0 and counts["damaged"] == 0:
        return "old"
    if counts["old"] == 0 and counts["absent"] == 0 and counts["damaged"] == 0:
        return "new"
    return "mix"


# File systems without a journal: after a cut their check always has
# something to put right (free counts, a directory being made), as the
# device's next boot must let it, so it is not asked to be clean.
CHECK_REPAIRS_AFTER_A_CUT = ("ext2",)


def check_file_system(image, fs):
    """The file system's own check, read-only, after the guest mounted it
    once (as the device's next boot would, replaying its journal)."""
    command = {"ext4": ["e2fsck", "-f", "-n", str(image)],
               "ext2": ["e2fsck", "-f", "-n", str(image)],
               "f2fs": ["fsck.f2fs", "--dry-run", str(image)],
               "vfat": ["fsck.vfat", "-n", str(image)]}[fs]
    result = subprocess.run(command, capture_output=True, text=True)
    return result.returncode, (result.stdout + result.stderr).strip().splitlines()[-1:]


def damage_kinds(damaged):
    """How many of the damaged entries (as classify() names them) are of
    each kind: {kind: count}."""
    kinds = {}
    for entry in damaged:
        kind = entry.rsplit("(", 1)[1].rstrip(")")
        kind = "short or other" if kind.endswith("bytes") else kind
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def power_cut_table(fs, mount_options, rows):
    name = fs + (f" ({', '.join(mount_options)})" if mount_options else "")
    files = sum(rows[0][1].values()) if rows else SWEEP_FILES
    lines = [f"{name}, {files} files, half of them replacing installed ones, "
             f"commits every {SWEEP_COMMIT} s:", "",
             "| cut after (files copied) | release | old | new | absent | damaged "
             "| hidden copy left | fsck |",
             "|---:|---|---:|---:|---:|---:|---|---|"]
    for cut, counts, damaged, leftovers, (fsck, last) in rows:
        left = ", ".join(state for _, state in leftovers) or "none"
        lines.append(f"| {cut} | {release_level(counts)} | {counts['old']} | "
                     f"{counts['new']} | {counts['absent']} | "
                     f"{counts['damaged']} | {left} | "
                     f"{'clean' if fsck == 0 else 'status ' + str(fsck)} |")
    kinds = damage_kinds([entry for _, _, damaged, _, _ in rows for entry in damaged])
    if kinds:
        lines += ["", "Damaged files by kind, all cuts: " + ", ".join(
            f"{kind} {count}" for kind, count in sorted(kinds.items())) + "."]
    return "\n".join(lines) + "\n"


def sweep(board, fs, installed, staged, files, cut, mode="cut", **options):
    """The power-cut sweep: an update from the tree installed to staged, on
    a fresh copy of the same disk for each share of SWEEP_CUTS, with the
    file system committing every SWEEP_COMMIT seconds. cut(boot, share)
    waits until the power is to go and returns where the cut fell; the boot
    after each cut lists what it left. Options reach Board.boot. Returns a
    row per cut: (where, counts, damaged, leftovers, (fsck status, its last
    line)), as classify() and check_file_system() give them."""
    pristine = make_disk(board.work / "pristine.img", fs, installed, size=128 << 20)
    rows, previous, cut_at = [], None, None
    for step, share in enumerate((*SWEEP_CUTS, None)):
        results = results_disk(board.work / "results.img")
        disks = {"results": results}
        if previous:
            disks["previous"] = previous
        current = None
        if share is not None:
            current = board.work / f"cut{step}.img"
            subprocess.run(["cp", "--sparse=always", str(pristine), str(current)], check=True)
            disks["install"] = current
        boot = board.boot(mode, disks, staging=staged if current else None, fs=fs,
                          commit=SWEEP_COMMIT, **options)
        try:
            if previous:
                boot.report(r"manifest", 300)
            if current:
                where = cut(boot, share)
                boot.kill()
            else:
                boot.wait_powered_down(300)
        finally:
            boot.close()
        if previous:
            counts, damaged, leftovers = classify(files, read_results(results))
            rows.append((cut_at, counts, damaged, leftovers, check_file_system(previous, fs)))
            previous.unlink()
        previous, cut_at = current, where if current else None
    return rows


def after_files_copied(count=SWEEP_FILES):
    """The cut for sweep() of a release of count files: waits until the
    guest reports that share of them copied; returns how many were."""
    def cut(boot, share):
        target = int(share * count)
        index = 0
        while True:
            index, _, found = boot.wait_for(re.escape(PREFIX) + r"progress written=(\d+)", 300,
                                            start=index + 1)
            if int(found.group(1)) >= target:
                return int(found.group(1))
    return cut
