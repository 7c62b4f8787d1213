"""The board benchmark's trees: the workstation benchmark's, scaled to a
board with 512 MiB, the patch release, and how they are laid out and
staged."""

import os
import random
import time


from testbed.board.sweep import sweep_trees
from board_contenders import MODES, MiB


# What share of a patch release's files differ from the installed release.
PATCH_SHARE = 0.05
# The software tree over itself with every file changed at its last byte: a
# full replace in which every file keeps its size, the worst case for a
# copy that compares bytes before it writes.
SAME_SIZE = "same-size"
# The shapes that stage the software tree over a copy of it with the files
# listed in SHAPE/changed changed at their last byte.
CHANGED_AT_THE_END = ("patch", SAME_SIZE)



# Trees: the workstation benchmark's, scaled to a board with 512 MiB -----

def software_tree(root, rng, tag):
    """Hundreds of small files and a few of a few MiB, in two dozen
    directories."""
    blob = (tag * (64 * 1024))[: 64 * 1024] + rng.randbytes(64 * 1024)
    dirs = [root / top / sub for top in ("bin", "lib", "share", "www") for sub in "abcdef"]
    for d in dirs:
        d.mkdir(parents=True)
    for i in range(240):
        size = int(rng.lognormvariate(8, 1.3)) % (64 * 1024)
        (dirs[i % len(dirs)] / f"file{i:03d}.dat").write_bytes(tag + blob[:size])
    for i in range(3):
        (dirs[i * 7] / f"big{i}.bin").write_bytes(tag + rng.randbytes((2 + i % 2) * MiB))


def metadata_tree(root, rng, tag):
    """2,000 files of at most 4 KiB."""
    blob = rng.randbytes(4096)
    for d in range(20):
        directory = root / f"d{d:02d}"
        directory.mkdir(parents=True)
        for i in range(100):
            (directory / f"f{i:03d}").write_bytes(tag + blob[:rng.randint(0, 4000)])


def bandwidth_tree(root, rng, tag):
    """Two files of 24 MiB."""
    root.mkdir(parents=True)
    block = rng.randbytes(MiB)
    for i in range(2):
        (root / f"image{i}.bin").write_bytes(tag + block * 24)


SHAPES = {"software": software_tree, "metadata": metadata_tree, "bandwidth": bandwidth_tree}
# Every timed run: each shape fresh and replacing its previous release; a
# patch release (the software tree over itself with a few files changed)
# and the power-cut sweep's tree, replacing only.
WRITE_OUT_RUNS = tuple((shape, mode) for shape in SHAPES for mode in MODES)
RUNS = (*WRITE_OUT_RUNS, ("patch", "replace"), ("sweep", "replace"))


def patch_release(new, listing, rng):
    """A patch release: the staged tree is new (the software tree), and the
    installed release before it is new with PATCH_SHARE of its files
    holding other bytes, the same length. The guest makes that release
    itself from new and the list of those files written to listing (one
    relative path a line), so that the board holds no second copy."""
    # The guest sets each one's last byte to 0xff.
    files = sorted(p for p in new.rglob("*") if p.is_file() and p.read_bytes()[-1:] != b"\xff")
    list_changed(new, listing, rng.sample(files, max(1, int(len(files) * PATCH_SHARE))))


def list_changed(new, listing, changed):
    """Writes the files changed, of the tree new, to listing: one path
    relative to new a line."""
    listing.parent.mkdir(parents=True, exist_ok=True)
    listing.write_text("".join(f"{p.relative_to(new)}\n" for p in sorted(changed)))


def staged_shape(shape):
    """The tree a shape stages: a shape changed at the end stages the
    software tree."""
    return "software" if shape in CHANGED_AT_THE_END else shape


def changed_bytes(trees, shape, mode):
    """The bytes of the staged files that the installed tree does not hold
    as they are."""
    if shape in CHANGED_AT_THE_END:
        new = trees / "software" / "new"
        return sum((new / line).stat().st_size
                   for line in (trees / shape / "changed").read_text().splitlines())
    new, old = trees / shape / "new", trees / shape / "old"
    total = 0
    for path in new.rglob("*"):
        if path.is_file():
            before = old / path.relative_to(new)
            if (mode == "fresh" or not before.is_file()
                    or before.read_bytes() != path.read_bytes()):
                total += path.stat().st_size
    return total


def lay_out_trees(top):
    """The staged trees for the timing boots, each SHAPE/new and SHAPE/old,
    and the power-cut sweep's; returns the sweep's files."""
    rng = random.Random(20261218)
    for shape, make in SHAPES.items():
        make(top / shape / "new", rng, b"new ")
        make(top / shape / "old", rng, b"old ")
    patch_release(top / "software" / "new", top / "patch" / "changed", rng)
    # Every file, after the patch release has taken what it takes of rng.
    list_changed(top / "software" / "new", top / SAME_SIZE / "changed",
                 [p for p in (top / "software" / "new").rglob("*") if p.is_file()])
    (top / "sweep" / "old").mkdir(parents=True)
    files = sweep_trees(top / "sweep" / "old", top / "sweep" / "new")
    # The installed release is a day older than the staged one, as on a
    # device; made in the same second, files of the same size would look
    # unchanged to rsync's quick check, which would then skip them.
    yesterday = time.time() - 86400
    for old in top.glob("*/old"):
        for path in old.rglob("*"):
            os.utime(path, (yesterday, yesterday), follow_symlinks=False)
    return files
