"""Building staging trees and comparing install trees, byte for byte."""

import os
import stat

# Every byte a file name may hold: all but NUL and the slash, 254 in all,
# which still fits the 255 bytes a name may have.
EVERY_NAME_BYTE = bytes(b for b in range(1, 256) if b != ord("/"))
# Every byte value, in every position of a 256-byte block.
EVERY_BYTE = bytes(range(256))


def write(path, content=b"", mode=None):
    path = os.fsencode(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    if mode is not None:
        os.chmod(path, mode)


def snapshot(root):
    """Every entry below root, links not followed, keyed by relative path:
    (kind, permission bits, uid, gid, content or link target, inode)."""
    root = os.fsencode(root)
    entries = {}

    def walk(directory, relative):
        for entry in sorted(os.scandir(directory), key=lambda e: e.name):
            path = relative + b"/" + entry.name
            info = entry.stat(follow_symlinks=False)
            if stat.S_ISDIR(info.st_mode):
                kind, body = "dir", None
            elif stat.S_ISLNK(info.st_mode):
                kind, body = "link", os.readlink(entry.path)
            elif stat.S_ISREG(info.st_mode):
                with open(entry.path, "rb") as f:
                    kind, body = "file", f.read()
            else:
                kind, body = "special", None
            entries[path] = (kind, stat.S_IMODE(info.st_mode), info.st_uid,
                             info.st_gid, body, info.st_ino)
            if kind == "dir":
                walk(entry.path, path)

    walk(root, b"")
    return entries


def mirror_of(staging):
    """What the install tree must gain from staging: every directory, and
    every entry that is, or links to, a regular file, with that file's bytes.
    Other kinds (FIFOs, sockets, devices, dangling links, links to
    directories) bring nothing."""
    staging = os.fsencode(staging)
    expected = {}

    def walk(directory, relative):
        for entry in os.scandir(directory):
            path = relative + b"/" + entry.name
            if entry.is_dir(follow_symlinks=False):
                expected[path] = ("dir", None)
                walk(entry.path, path)
            elif entry.is_file(follow_symlinks=True):
                with open(entry.path, "rb") as f:
                    expected[path] = ("file", f.read())

    walk(staging, b"")
    return expected


def kinds_and_bytes(entries):
    return {path: (entry[0], entry[4] if entry[0] == "file" else None)
            for path, entry in entries.items()}
