"""What try-update reports of one update: what the install tree gained,
replaced, kept and skipped, from the trees before and after and the staged
tree. Shared by its sandbox form (try_update.py) and its board form
(try_board.py)."""

import hashlib
import os

from sandbox.trees import mirror_of, staged_entries


def contents(entries):
    """{path: (kind, SHA-256 of a file's bytes, or None)} of snapshot()'s
    entries: what the comparison of two trees needs."""
    return {path: (entry[0], hashlib.sha256(entry[4]).hexdigest() if entry[0] == "file" else None)
            for path, entry in entries.items()}


def changes(before, after, staging):
    """What an update did to the install tree, from its contents() before
    and after and the staging tree: files gained and replaced, directories
    made, entries kept, staged entries skipped (not regular files nor links
    to one) and staged files that did not arrive."""
    expected = {path: (kind, hashlib.sha256(body).hexdigest() if kind == "file" else None)
                for path, (kind, body) in mirror_of(staging).items()}
    files = {path for path, (kind, _) in expected.items() if kind == "file"}
    failed = {path for path in files if after.get(path) != expected[path]}
    arrived = files - failed
    return {
        "gained": {path for path in arrived if path not in before},
        "replaced": {path for path in arrived if path in before},
        "new dirs": {path for path, (kind, _) in expected.items()
                     if kind == "dir" and path not in before},
        "kept": {path for path in before if path not in expected and after.get(path) == before[path]},
        "skipped": {relative for relative, kind, _ in staged_entries(staging) if kind is None},
        "FAILED": failed,
    }


def show_changes(found, shown=15):
    """Prints changes() as try-update shows them."""
    for title, paths in found.items():
        if title == "FAILED" and not paths:
            continue
        print(f"  {title:<9}{len(paths):>6}")
        for path in sorted(paths)[:shown]:
            print(f"             {os.fsdecode(path)[1:]!r}"[:110])
        if len(paths) > shown:
            print(f"             ... and {len(paths) - shown} more")
    print("  (skipped: staged entries that are not regular files nor links"
          " to one, such as FIFOs, sockets, devices and dangling links)")

