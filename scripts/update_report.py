"""What try-update reports of one update: what the install tree gained,
replaced, found unchanged, kept, skipped and left alone, and what it did not
trust, from the trees before and after and the staged tree. Shared by its
sandbox form (try_update.py) and its board form (try_board.py)."""

import collections
import hashlib
import os
import stat

from testbed.sandbox.harness import HIDDEN_NAMES
from testbed.sandbox.trees import mirror_of, staged_entries

# Why an installed entry of each kind is left alone when the staged tree has
# a file at its name.
IN_THE_WAY = {"dir": "a directory is in the way", "special": "a FIFO, socket or device is in the way"}


# Where the install tree is on the device, for installed links that name it.
INSTALL_ROOT = b"/opt/kestrune"


# One entry of a tree as the report compares it: its kind, the SHA-256 of a
# file's bytes (a link's target, or None), its permission bits, and its
# inode where the two trees compared are on one file system (None where
# they are not, as on the board).
Content = collections.namedtuple("Content", "kind digest mode inode")


def contents(entries):
    """{path: Content} of snapshot()'s entries: what the comparison of two
    trees needs."""
    return {path: Content(entry[0], hashlib.sha256(entry[4]).hexdigest() if entry[0] == "file"
                          else os.fsencode(entry[4]) if entry[0] == "link" else None,
                          entry[1], entry[5])
            for path, entry in entries.items()}


def body(entry):
    """(kind, digest) of a Content, None for no entry: what stays the same
    when the bytes do."""
    return None if entry is None else (entry.kind, entry.digest)


def inodes_told(before, after):
    """True when both entries say which inode they are, on one file system."""
    return before.inode is not None and after.inode is not None


def left_as_it_was(before, after):
    """True when a file holds the same bytes after as before, and, where
    the trees tell it, is the same inode: the updater left it alone."""
    return (after is not None and body(after) == body(before)
            and (not inodes_told(before, after) or after.inode == before.inode))


def reasons(*whys):
    """The reasons given, joined, or None where there is none."""
    return "; ".join(why for why in whys if why) or None


def landing(path, tree, hops=40):
    """Where a file staged at path lands in tree (contents(), paths from
    the install root): path itself, or where the installed links there
    lead; None when they leave the install tree or go round."""
    for _ in range(hops):
        kind, target = body(tree.get(path)) or (None, None)
        if kind != "link":
            return path
        if target.startswith(b"/"):
            if not target.startswith(INSTALL_ROOT + b"/"):
                return None
            parts, rest = [], target[len(INSTALL_ROOT):]
        else:
            parts, rest = path.split(b"/")[1:-1], target
        for part in rest.split(b"/"):
            if part == b"..":
                if not parts:
                    return None
                parts.pop()
            elif part not in (b"", b"."):
                parts.append(part)
        path = b"/" + b"/".join(parts)
    return None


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
    files gained (with the mode they got, where it is not the staged
    file's), replaced, and unchanged (they held the staged bytes and were
    left as they were), directories made, entries kept, staged entries
    skipped (not regular files nor links to one), left alone (an installed
    entry that is not a file stands where a file was staged), not trusted,
    files behind installed links that lead out of the tree (not compared),
    and the staged files that should have arrived and did not (FAILED)."""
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
    # A file staged where an installed link stands is written where the
    # link leads, and the link stays.
    lands = {path: landing(path, before) for path in files}
    beyond = {path for path in files if lands[path] is None}
    failed = {path for path in files - beyond if body(after.get(lands[path])) != expected[path]
              or (lands[path] != path and body(after.get(path)) != body(before[path]))}
    arrived = files - failed - beyond
    unchanged = {path for path in arrived if lands[path] in before
                 and left_as_it_was(before[lands[path]], after[lands[path]])}

    def through(path):
        if lands[path] == path:
            return None
        return f"through the installed link, at {os.fsdecode(lands[path])[1:]!r}"

    def gained(path):
        staged_mode = stat.S_IMODE(os.stat(os.fsencode(staging) + path).st_mode)
        got = after[lands[path]].mode
        mode = None if got == staged_mode else f"mode {got:04o}, staged {staged_mode:04o}"
        return reasons(through(path), mode)

    staged = {relative: kind for relative, kind, _ in staged_entries(staging)}
    return {
        "gained": {path: gained(path) for path in arrived if lands[path] not in before},
        "replaced": {path: through(path) for path in arrived - unchanged
                     if lands[path] in before},
        "unchanged": {path: reasons(
            through(path), not inodes_told(before[lands[path]], after[lands[path]])
            and "the same bytes; this report cannot compare inodes") for path in unchanged},
        "new dirs": dict.fromkeys(path for path, (kind, _) in expected.items()
                                  if kind == "dir" and path not in before),
        "kept": dict.fromkeys(path for path in before
                              if path not in expected and body(after.get(path)) == body(before[path])),
        "skipped": {path: "not a regular file nor a link to one"
                    for path, kind in staged.items() if kind is None}
        | {path: "the updater's own name" for path in staged
           if os.path.basename(path) in HIDDEN_NAMES},
        "left alone": left_alone,
        "not trusted": {path or b"/": why for path, why in distrusted.items()},
        "not compared": dict.fromkeys(
            beyond, "the installed links there leave the install tree or go round"),
        "FAILED": dict.fromkeys(failed),
    }


def show_changes(found, shown=15):
    """Prints changes() as try-update shows them."""
    for title, paths in found.items():
        if not paths and title in ("FAILED", "left alone", "not trusted", "not compared"):
            continue
        print(f"  {title:<12}{len(paths):>6}")
        for path in sorted(paths)[:shown]:
            why = paths[path]
            print((f"                {os.fsdecode(path)[1:] or '/'!r}"
                   + (f": {why}" if why else ""))[:110])
        if len(paths) > shown:
            print(f"                ... and {len(paths) - shown} more")
    if found["unchanged"]:
        print("  (unchanged: the installed file held the staged bytes already, and the\n"
              "   updater left it as it was, in the same inode)")
    if any(why and "mode " in why for why in found["gained"].values()):
        print("  (a new file gets the staged file's permission bits less the umask,\n"
              "   set-user-ID and set-group-ID dropped)")
    if found["not trusted"]:
        print("  (not trusted: the updater installs only what no one but root can have\n"
              "   written; a staging agent must extract the tree as root, without the\n"
              "   archive's owners, and without group or other write permission)")
