"""What try-update reports of one update: what the install tree gained,
replaced, found unchanged, kept and skipped, or which staged entries
abandoned the release, from the trees before and after and the staged
tree; and the device's own verdict, from kestrune-check. Shared by its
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


def in_the_way(expected, before):
    """{path: why} for each staged file where the install tree has what no
    file can replace (a directory, a FIFO, socket or device), and each
    staged directory where it has something else than a directory."""
    found = {}
    for path, (kind, _) in expected.items():
        there = before.get(path)
        if there is None:
            continue
        if kind == "file" and there.kind in IN_THE_WAY:
            found[path] = IN_THE_WAY[there.kind]
        elif kind == "dir" and there.kind != "dir" and not (
                there.kind == "link" and landing(path, before) is not None
                and body(before.get(landing(path, before))) == ("dir", None)):
            found[path] = f"a {'link' if there.kind == 'link' else there.kind} is in the way"
    return found


def changes(before, after, staging):
    """What an update did to the install tree, from its contents() before
    and after and the staging tree, as {category: {path: why or None}}.

    A release lands whole or not at all. Where a staged entry abandons it
    (one the updater does not trust, or one the install tree cannot take:
    a directory where a file is staged, a file where a directory is), the
    install tree must be as it was: "abandoned by" names those entries, and
    FAILED what changed all the same. Otherwise: files gained (with the
    mode they got, where it is not the staged file's), replaced, and
    unchanged (they held the staged bytes and were left as they were),
    directories made, entries kept, staged entries skipped (not regular
    files nor links to one, or the updater's own names), files behind
    installed links that lead out of the tree (written through, not
    compared), and FAILED, the staged files that should have arrived and
    did not."""
    expected = {path: (kind, hashlib.sha256(data).hexdigest() if kind == "file" else None)
                for path, (kind, data) in mirror_of(staging).items()
                if not any(part in HIDDEN_NAMES for part in path.split(b"/"))}
    abandoning = {path or b"/": why for path, why in untrusted(staging).items()}
    abandoning.update(in_the_way(expected, before))
    staged = {relative: kind for relative, kind, _ in staged_entries(staging)}
    skipped = ({path: "not a regular file nor a link to one"
                for path, kind in staged.items() if kind is None}
               | {path: "the updater's own name" for path in staged
                  if os.path.basename(path) in HIDDEN_NAMES})
    if abandoning:
        return {
            "abandoned by": abandoning,
            "kept": dict.fromkeys(path for path in before
                                  if body(after.get(path)) == body(before[path])),
            "skipped": skipped,
            "FAILED": {path: "changed, though the release was abandoned"
                       for path in set(before) | set(after)
                       if body(after.get(path)) != body(before.get(path))},
        }
    files = {path for path, (kind, _) in expected.items() if kind == "file"}
    # A file staged where an installed link stands takes the link's own
    # name where the link stays in the install tree, and is written where
    # it leads otherwise.
    beyond = {path for path in files if landing(path, before) is None}
    failed = {path for path in files - beyond if body(after.get(path)) != expected[path]}
    arrived = files - failed - beyond
    unchanged = {path for path in arrived if path in before
                 and left_as_it_was(before[path], after[path])}

    def replacing(path):
        if before[path].kind != "link":
            return None
        return f"the installed link to {os.fsdecode(before[path].digest)!r} it replaces"

    def gained(path):
        staged_mode = stat.S_IMODE(os.stat(os.fsencode(staging) + path).st_mode)
        got = after[path].mode
        return None if got == staged_mode else f"mode {got:04o}, staged {staged_mode:04o}"

    return {
        "gained": {path: gained(path) for path in arrived if path not in before},
        "replaced": {path: replacing(path) for path in arrived - unchanged if path in before},
        "unchanged": {path: not inodes_told(before[path], after[path])
                      and "the same bytes; this report cannot tell whether it is the same inode"
                      for path in unchanged},
        "new dirs": dict.fromkeys(path for path, (kind, _) in expected.items()
                                  if kind == "dir" and path not in before),
        "kept": dict.fromkeys(path for path in before
                              if path not in expected and body(after.get(path)) == body(before[path])),
        "skipped": skipped,
        "not compared": dict.fromkeys(
            beyond, "the installed links there leave the install tree or go round: written "
                    "where they lead"),
        "FAILED": dict.fromkeys(failed),
    }


def show_changes(found, shown=15):
    """Prints changes() as try-update shows them."""
    for title, paths in found.items():
        if not paths and title in ("FAILED", "abandoned by", "not compared"):
            continue
        print(f"  {title:<12}{len(paths):>6}")
        for path in sorted(paths)[:shown]:
            why = paths[path]
            print((f"                {os.fsdecode(path)[1:] or '/'!r}"
                   + (f": {why}" if why else ""))[:110])
        if len(paths) > shown:
            print(f"                ... and {len(paths) - shown} more")
    if found.get("unchanged"):
        print("  (unchanged: the installed file held the staged bytes already, and the\n"
              "   updater left it as it was)")
    if any(why and "mode " in why for why in found.get("gained", {}).values()):
        print("  (a new file gets the staged file's permission bits less the umask,\n"
              "   set-user-ID and set-group-ID dropped)")
    if found.get("abandoned by"):
        print("  (a release lands whole or not at all: these entries abandoned it, and\n"
              "   the device kept the release it had. The updater installs only what\n"
              "   no one but root can have written; a staging agent must extract the\n"
              "   tree as root, without the archive's owners, and without group or\n"
              "   other write permission)")


def why_not_whole(found, verdict):
    """One line saying why the release did not arrive whole: the entries
    that abandoned it, or the files the device's check names."""
    abandoning = found.get("abandoned by") or {}
    if abandoning:
        named = "; ".join(f"{os.fsdecode(path)[1:] or '/'}: {why}"
                          for path, why in sorted(abandoning.items())[:3])
        more = f"; and {len(abandoning) - 3} more" if len(abandoning) > 3 else ""
        return (f"the release was abandoned, the device keeps the one it had "
                f"({len(abandoning)} {'entry' if len(abandoning) == 1 else 'entries'}: "
                f"{named}{more})")
    return verdict[0] if verdict else "the device's check said nothing"

