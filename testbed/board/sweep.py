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
# device's next boot must let it, so it is not asked to be clean after the
# cut; the next boot runs it, repairing, before it mounts the disk
# (repair_file_system), and the boot step runs after it.
CHECK_REPAIRS_AFTER_A_CUT = ("ext2", "ext4-nojournal", "vfat")


def check_file_system(image, fs):
    """The file system's own check, read-only, after the guest mounted it
    once (as the device's next boot would, replaying its journal)."""
    command = {"ext4": ["e2fsck", "-f", "-n", str(image)],
               "ext2": ["e2fsck", "-f", "-n", str(image)],
               "ext4-nojournal": ["e2fsck", "-f", "-n", str(image)],
               "f2fs": ["fsck.f2fs", "--dry-run", str(image)],
               "vfat": ["fsck.vfat", "-n", str(image)]}[fs]
    result = subprocess.run(command, capture_output=True, text=True)
    return result.returncode, (result.stdout + result.stderr).strip().splitlines()[-1:]


def repair_file_system(image, fs):
    """Where the file system has no journal, its check as an unattended
    device's boot runs it before it mounts the disk: what it can put right
    without asking (e2fsck -p, fsck.fat -a), and where that is not enough
    (e2fsck's status 4), everything it finds (e2fsck -y), since no one is
    there to answer. The last exit status, 0 when it had nothing to put
    right. None where the file system needs none."""
    commands = {"ext2": (["e2fsck", "-f", "-p"], ["e2fsck", "-f", "-y"]),
                "ext4-nojournal": (["e2fsck", "-f", "-p"], ["e2fsck", "-f", "-y"]),
                "vfat": (["fsck.fat", "-a", "-w"],)}.get(fs)
    if commands is None:
        return None
    status = None
    for command in commands:
        status = subprocess.run([*command, str(image)], capture_output=True,
                                text=True).returncode
        if status < 4:
            break
    return status


def damage_kinds(damaged):
    """How many of the damaged entries (as classify() names them) are of
    each kind: {kind: count}."""
    kinds = {}
    for entry in damaged:
        kind = entry.rsplit("(", 1)[1].rstrip(")")
        kind = "short or other" if kind.endswith("bytes") else kind
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


# The columns both cut tables give each cut, as classify() found it.
CUT_COLUMNS = "release | old | new | absent | damaged | hidden copy left"


def cut_cells(counts, leftovers):
    """CUT_COLUMNS's cells for one cut."""
    left = ", ".join(state for _, state in leftovers) or "none"
    return (f"{release_level(counts)} | {counts['old']} | {counts['new']} | "
            f"{counts['absent']} | {counts['damaged']} | {left}")


def cut_table(heading, columns, aligns, cells, damaged):
    """A table of cuts: the heading, the columns before and after
    CUT_COLUMNS with their alignments, a row of cells (before, after) per
    cut, and what the damaged entries were (all cuts)."""
    before, after = columns
    lines = [heading, "", f"| {before} | {CUT_COLUMNS} | {after} |",
             f"|{aligns[0]}|---|---:|---:|---:|---:|---|{aligns[1]}|"]
    lines += [f"| {first} | {middle} | {last} |" for first, middle, last in cells]
    kinds = damage_kinds(damaged)
    if kinds:
        lines += ["", "Damaged files by kind, all cuts: " + ", ".join(
            f"{kind} {count}" for kind, count in sorted(kinds.items())) + "."]
    return "\n".join(lines) + "\n"


def power_cut_table(fs, mount_options, rows):
    name = fs + (f" ({', '.join(mount_options)})" if mount_options else "")
    files = sum(rows[0][1].values()) if rows else SWEEP_FILES
    return cut_table(
        f"{name}, {files} files, half of them replacing installed ones, "
        f"commits every {SWEEP_COMMIT} s:",
        ("cut after (files copied)", "fsck"), ("---:", "---"),
        [(cut, cut_cells(counts, leftovers), "clean" if fsck == 0 else f"status {fsck}")
         for cut, counts, _, leftovers, (fsck, _) in rows],
        [entry for _, _, damaged, _, _ in rows for entry in damaged])


def sweep(board, fs, installed, staged, files, cut, mode="cut", shares=SWEEP_CUTS, **options):
    """The power-cut sweep: an update from the tree installed to staged, on
    a fresh copy of the same disk for each of shares, with the
    file system committing every SWEEP_COMMIT seconds. cut(boot, share)
    waits until the power is to go and returns where the cut fell; the boot
    after each cut lists what it left. Options reach Board.boot. Returns a
    row per cut: (where, counts, damaged, leftovers, (fsck status, its last
    line)), as classify() and check_file_system() give them."""
    pristine = make_disk(board.work / "pristine.img", fs, installed, size=128 << 20)
    rows, previous, cut_at = [], None, None
    for step, share in enumerate((*shares, None)):
        results = results_disk(board.work / "results.img")
        disks = {"results": results}
        if previous:
            disks["previous"] = previous
        current = None
        if share is not None:
            current = board.work / f"cut{step}.img"
            subprocess.run(["cp", "--sparse=always", str(pristine), str(current)], check=True)
            disks["install"] = current
        if previous:
            repair_file_system(previous, fs)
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


# Power cuts on the board's raw NAND flash (UBIFS on UBI on nandsim), made
# by the kernel's own emulation inside one boot: the chip lives in the
# boot's memory and does not outlast it. The sweep's files are one line
# repeated, which UBIFS's default compressor shrinks to almost nothing; a
# release's binaries do not shrink so, and the flash is mounted without
# compression so that the copy writes as many erase blocks as its bytes
# fill.
FLASH_MOUNT_OPTIONS = ("compr=none",)
# The two emulations: UBI's (every write fails from one of its next few
# erase-counter or volume-ID header writes on, as when the power goes while
# an erase block is taken into use) and UBIFS's recovery test (a write of
# its choosing fails part-written, after a delay of its choosing).
FLASH_CUT_KINDS = ("ubi", "ubifs")


def flash_sweep(board, installed, staged, files, shares=SWEEP_CUTS, copier=None,
                mount_options=FLASH_MOUNT_OPTIONS):
    """The power-cut sweep on the flash: for each emulation of
    FLASH_CUT_KINDS and each share of the release's bytes, an update (or,
    with copier "busybox-cp", busybox cp -r) on a flash filled afresh from
    the installed tree, the emulation armed once that share is written,
    then the flash read again. Returns a row per cut: (kind, armed share,
    share written when the power went or None when the copy ended first,
    counts, damaged, leftovers, (0 when the flash mounted again, its
    report))."""
    total = sum(size for _old, _new, size in files.values())
    cuts = [(kind, share) for kind in FLASH_CUT_KINDS for share in shares]
    source = make_disk(board.work / "flash-source.img", "ext4", installed, size=128 << 20)
    results = results_disk(board.work / "results.img")
    options = {"copier": copier} if copier else {}
    boot = board.boot("flashcut", {"install": source, "results": results}, staging=staged,
                      fs="ubifs", mount_options=mount_options,
                      cuts=",".join(f"{kind}:{int(share * total)}" for kind, share in cuts),
                      **options)
    prefix = re.escape(PREFIX)
    outcomes, index = [], 0
    try:
        for _ in cuts:
            index, _, went = boot.wait_for(prefix + r"cut kind=\S+ written=(\S+)", 600, index)
            index, _, read = boot.wait_for(prefix + r"(manifest|flash not mounted)", 600, index)
            outcomes.append((None if went.group(1) in ("none", "ended") else
                             int(went.group(1)) / total, read.group(1) == "manifest"))
        boot.wait_for(prefix + r"flashcut done", 600, index)
        boot.wait_powered_down(120)
    finally:
        boot.close()
    rows = []
    for slot, ((kind, share), (went, mounted)) in enumerate(zip(cuts, outcomes)):
        found = read_results(results, slot) if mounted else ({}, {})
        counts, damaged, leftovers = classify(files, found)
        rows.append((kind, share, went, counts, damaged, leftovers,
                     (0 if mounted else 1, "mounted" if mounted else "not mounted")))
    return rows


def flash_cut_table(rows, copier="the updater"):
    files = sum(rows[0][3].values()) if rows else SWEEP_FILES
    return cut_table(
        f"UBIFS on raw NAND flash ({', '.join(FLASH_MOUNT_OPTIONS)}), {files} files, half "
        f"of them replacing installed ones, {copier}:",
        ("emulation | armed at (bytes written) | power went at", "flash after"),
        ("---|---:|---:", "---"),
        [(f"{kind} | {share:.0%} | "
          f"{'copy ended first' if went is None else f'{went:.0%}'}",
          cut_cells(counts, leftovers), mounted)
         for kind, share, went, counts, _, leftovers, (_, mounted) in rows],
        [entry for row in rows for entry in row[4]])
