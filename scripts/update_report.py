"""What try-update reports of one update: what the install tree gained,
replaced, kept, skipped and left alone, and what it did not trust, from the
trees before and after and the staged tree. Shared by its sandbox form
(try_update.py) and its board form (try_board.py)."""

import hashlib
import os
import stat

from sandbox.trees import mirror_of, staged_entries

# Why an installed entry of each kind is left alone when the staged tree has
# a file at its name.
IN_THE_WAY = {"dir": "a directory is in the way", "special": "a FIFO, socket or device is in the way"}
# The updater's own names, which it never installs from the staged tree.
HIDDEN_NAMES = {b".kestrune-update-copy"} | {b".kestrune-update-copy.%d" % n for n in (1, 2, 3)}


def contents(entries):
    """{path: (kind, SHA-256 of a file's bytes, or None)} of snapshot()'s
    entries: what the comparison of two trees needs."""
    return {path: (entry[0], hashlib.sha256(entry[4]).hexdigest() if entry[0] == "file" else None)
            for path, entry in entries.items()}


def distrust(info, owner):
    """Why the updater does not trust a staged directory or file (after
    following links) with this stat: anyone but its own user could have
    written it. None when it does."""
    if info.st_uid != owner:
        return f"owned by uid {info.st_uid}"
    if info.st_mode & stat.S_IWOTH:
        return "writable by others"
    if info.st_mode & stat.S_IWGRP:
        return "writable by its group"
    return None


def untrusted(staging, owner=None):
    """{relative path: why} for each staged entry the updater does not trust
    (a directory stands for everything below it; b"" for the root)."""
    owner = os.geteuid() if owner is None else owner
    staging = os.fsencode(staging)
    root = os.lstat(staging)
    if stat.S_ISLNK(root.st_mode):
        return {b"": "the staging root is a link"}
    why = distrust(root, owner)
    if why:
        return {b"": why}
    found = {}
    for relative, kind, path in staged_entries(staging):
        if any(relative.startswith(top + b"/") for top in found):
            continue
        if kind == "dir":
            why = distrust(os.lstat(path), owner)
        elif kind == "file":
            why = distrust(os.stat(path), owner)
        else:
            why = None
        if why:
            found[relative] = why
    return found


def changes(before, after, staging):
    """What an update did to the install tree, from its contents() before
    and after and the staging tree, as {category: {path: why or None}}:
    files gained and replaced, directories made, entries kept, staged
    entries skipped (not regular files nor links to one), left alone (an
    installed entry that is not a file stands where a file was staged),
    not trusted, and the staged files that should have arrived and did
    not (FAILED)."""
    distrusted = untrusted(staging)

    def trusted(path):
        return b"" not in distrusted and not any(
            path == top or path.startswith(top + b"/") for top in distrusted)

    expected = {path: (kind, hashlib.sha256(body).hexdigest() if kind == "file" else None)
                for path, (kind, body) in mirror_of(staging).items()
                if trusted(path) and os.path.basename(path) not in HIDDEN_NAMES}
    left_alone = {path: IN_THE_WAY[before[path][0]] for path, (kind, _) in expected.items()
                  if kind == "file" and before.get(path, ("file",))[0] in IN_THE_WAY}
    files = {path for path, (kind, _) in expected.items()
             if kind == "file" and path not in left_alone}
    failed = {path for path in files if after.get(path) != expected[path]}
    arrived = files - failed
    staged = {relative: kind for relative, kind, _ in staged_entries(staging)}
    return {
        "gained": dict.fromkeys(path for path in arrived if path not in before),
        "replaced": dict.fromkeys(path for path in arrived if path in before),
        "new dirs": dict.fromkeys(path for path, (kind, _) in expected.items()
                                  if kind == "dir" and path not in before),
        "kept": dict.fromkeys(path for path in before
                              if path not in expected and after.get(path) == before[path]),
        "skipped": {path: "not a regular file nor a link to one"
                    for path, kind in staged.items() if kind is None}
        | {path: "the updater's own name" for path in staged
           if os.path.basename(path) in HIDDEN_NAMES},
        "left alone": left_alone,
        "not trusted": {path or b"/": why for path, why in distrusted.items()},
        "FAILED": dict.fromkeys(failed),
    }


def show_changes(found, shown=15):
    """Prints changes() as try-update shows them."""
    for title, paths in found.items():
        if not paths and title in ("FAILED", "left alone", "not trusted"):
            continue
        print(f"  {title:<12}{len(paths):>6}")
        for path in sorted(paths)[:shown]:
            why = paths[path]
            print((f"                {os.fsdecode(path)[1:] or '/'!r}"
                   + (f": {why}" if why else ""))[:110])
        if len(paths) > shown:
            print(f"                ... and {len(paths) - shown} more")
    if found["not trusted"]:
        print("  (not trusted: the updater installs only what no one but root can have\n"
              "   written; a staging agent must extract the tree as root, without the\n"
              "   archive's owners, and without group or other write permission)")
