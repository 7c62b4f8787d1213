"""Building staging trees and comparing install trees, byte for byte."""

import filecmp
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


def staged_entries(staging):
    """(relative path, kind, path) for every entry below staging, depth
    first, links not followed for directories: kind is "dir", "file" for a
    regular file or a link to one, and None for what the updater brings
    nothing of (FIFOs, sockets, devices, dangling links, links to
    directories)."""
    staging = os.fsencode(staging)

    def walk(directory, relative):
        for entry in os.scandir(directory):
            path = relative + b"/" + entry.name
            if entry.is_dir(follow_symlinks=False):
                yield path, "dir", entry.path
                yield from walk(entry.path, path)
            elif entry.is_file(follow_symlinks=True):
                yield path, "file", entry.path
            else:
                yield path, None, entry.path

    yield from walk(staging, b"")


def mirror_of(staging):
    """What the install tree must gain from staging: every directory, and
    every entry that is, or links to, a regular file, with that file's bytes.
    Other kinds bring nothing."""
    expected = {}
    for relative, kind, path in staged_entries(staging):
        if kind == "dir":
            expected[relative] = ("dir", None)
        elif kind == "file":
            with open(path, "rb") as f:
                expected[relative] = ("file", f.read())
    return expected


def not_mirrored(staging, install):
    """Staged directories and files that the install tree does not hold,
    byte for byte, at the same place: empty when the mirror is whole. Reads
    both trees a block at a time, so it suits trees of any size."""
    install = os.fsencode(install)
    # Comparisons are cached by size and time, which a replaced file may share.
    filecmp.clear_cache()
    missing = []
    for relative, kind, path in staged_entries(staging):
        installed = install + relative
        if kind == "dir" and not os.path.isdir(installed):
            missing.append(relative)
        elif kind == "file" and not (os.path.isfile(installed) and
                                     filecmp.cmp(path, installed, shallow=False)):
            missing.append(relative)
    return sorted(missing)


def kinds_and_bytes(entries):
    return {path: (entry[0], entry[4] if entry[0] == "file" else None)
            for path, entry in entries.items()}


def sample_release(root):
    """A small release with one of each kind of staged entry."""
    root = os.fsencode(root)
    write(root + b"/bin/kestrune-app", b"#!/bin/sh\necho app 2.0\n", mode=0o755)
    write(root + b"/etc/kestrune.conf", b"version = 2.0\nport = 8080\n")
    write(root + b"/www/index.html", b"<h1>kestrune 2.0</h1>\n")
    write(root + b"/.version", b"2.0\n")
    os.makedirs(root + b"/var/cache")
    os.symlink("etc/kestrune.conf", root + b"/current.conf")
    os.symlink("/nowhere", root + b"/dangling-link")
    os.mkfifo(root + b"/control.fifo")


def sample_installed(root):
    """The software the sample release replaces, with a file of the user's."""
    root = os.fsencode(root)
    write(root + b"/bin/kestrune-app", b"#!/bin/sh\necho app 1.0\n", mode=0o755)
    write(root + b"/etc/kestrune.conf", b"version = 1.0\n", mode=0o640)
    write(root + b"/data/settings.db", b"the user's own settings\n", mode=0o600)
