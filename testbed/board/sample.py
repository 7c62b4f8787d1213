"""The sample update the board's tests and its kernels benchmark run: the
software on a device before (a page nginx serves, a configuration, a
program, a library and its link, the user's own settings), a staged
release of each kind of entry, and what the install tree must hold after;
and one run of it on the board, from the services' start to the check
after the reboot, with what it showed."""

import dataclasses
import os
import pathlib
import re
import tempfile

from testbed.release import make_manifest

from .board import installed_tree, make_disk, read_results, results_disk, sha256

# The sample release's version, in its manifest.
VERSION = "2.0"


def page(version):
    return f"<html><body><h1>kestrune {version}</h1></body></html>\n".encode()


def every_byte(seed, size):
    block = bytes(range(256))
    return (bytes([seed % 256]) + block * (size // 256 + 1))[:size]


WWW_DATA = 33

# The software on the device before the update: relative path and either
# (mode, uid, gid, content) or the target of a link.
INSTALLED = {
    "www/index.html": (0o644, 0, 0, page("1.0")),
    "etc/app.conf": (0o640, 0, 33, b"version = 1\n"),
    "bin/app": (0o755, 0, 0, b"#!/bin/sh\necho 1.0\n"),
    "lib/libapp.so.1": (0o644, 0, 0, b"library 1.0, longer than the next one"),
    "lib/libapp.so": "libapp.so.1",
    "data/settings.db": (0o600, 33, 33, b"the user's own settings\n"),
}
# The staged release: (mode, content), the target of a link, or None for an
# empty directory.
STAGED = {
    "www/index.html": (0o644, page("2.0")),
    "etc/app.conf": (0o644, b"version = 2\n"),
    "bin/app": (0o755, b"#!/bin/sh\necho 2.0\n"),
    "bin/helper": (0o755, b"#!/bin/sh\necho helper\n"),
    "lib/libapp.so": (0o644, b"library 2.0"),
    "current.html": "www/index.html",
    "var/cache": None,
    **{f"share/data/{i:03d}.bin": (0o644, every_byte(i, 97 * i)) for i in range(60)},
}
# What the install tree holds after the update, but the release's manifest
# (manifest_entries()): (kind, mode, uid, gid, content or link target). A
# replaced file keeps its mode and owner, a new one gets the staged file's
# mode less the umask (022), a staged link arrives as the bytes of what it
# points to, an installed link within the tree takes the staged file itself
# (with what the file it led to had), that file keeps its bytes, and what
# only the install tree had stays.
AFTER = {
    "www": ("dir", 0o755, 0, 0, None),
    "www/index.html": ("file", 0o644, 0, 0, page("2.0")),
    "etc": ("dir", 0o755, 0, 0, None),
    "etc/app.conf": ("file", 0o640, 0, 33, b"version = 2\n"),
    "bin": ("dir", 0o755, 0, 0, None),
    "bin/app": ("file", 0o755, 0, 0, b"#!/bin/sh\necho 2.0\n"),
    "bin/helper": ("file", 0o755, 0, 0, b"#!/bin/sh\necho helper\n"),
    "lib": ("dir", 0o755, 0, 0, None),
    "lib/libapp.so": ("file", 0o644, 0, 0, b"library 2.0"),
    "lib/libapp.so.1": ("file", 0o644, 0, 0, b"library 1.0, longer than the next one"),
    "data": ("dir", 0o755, 0, 0, None),
    "data/settings.db": ("file", 0o600, 33, 33, b"the user's own settings\n"),
    "current.html": ("file", 0o644, 0, 0, page("2.0")),
    "var": ("dir", 0o755, 0, 0, None),
    "var/cache": ("dir", 0o755, 0, 0, None),
    "share": ("dir", 0o755, 0, 0, None),
    "share/data": ("dir", 0o755, 0, 0, None),
    **{f"share/data/{i:03d}.bin": ("file", 0o644, 0, 0, every_byte(i, 97 * i))
       for i in range(60)},
}


def lay_out_installed(root, entries):
    for relative, entry in entries.items():
        path = root / relative
        path.parent.mkdir(mode=0o755, parents=True, exist_ok=True)
        if isinstance(entry, str):
            path.symlink_to(entry)
            continue
        mode, uid, gid, content = entry
        path.write_bytes(content)
        os.chown(path, uid, gid)
        os.chmod(path, mode)


def lay_out_staged(root, entries):
    root.mkdir(parents=True, exist_ok=True)
    for relative, entry in entries.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        if entry is None:
            path.mkdir(exist_ok=True)
        elif isinstance(entry, str):
            path.symlink_to(entry)
        else:
            path.write_bytes(entry[1])
            os.chmod(path, entry[0])


def manifest_entries(staged, version=VERSION):
    """The manifest that kestrune-check --make (as make-swu) writes for the
    staged tree staged, as the entries it adds to the install tree, in
    AFTER's form."""
    with tempfile.TemporaryDirectory() as scratch:
        made, why = make_manifest(version, staged, pathlib.Path(scratch) / "manifest")
        if made is None:
            raise ValueError(why)
        return {".kestrune-release": ("dir", 0o755, 0, 0, None),
                **{f".kestrune-release/{name}": ("file", 0o644, 0, 0,
                                                 (made / name).read_bytes())
                   for name in ("sha256sums", "version")}}


def lay_out_release(root, entries, version=VERSION):
    """The staged release entries at root with its manifest, as make-swu
    lays a release out."""
    lay_out_staged(root, entries)
    if make_manifest(version, root)[0] is None:
        raise ValueError(f"{root} cannot be listed in a manifest")


def as_installed(entries):
    """What lay_out_installed() leaves, in AFTER's form."""
    after = {}
    for relative, entry in entries.items():
        parts = relative.split("/")
        for depth in range(1, len(parts)):
            after["/".join(parts[:depth])] = ("dir", 0o755, 0, 0, None)
        after[relative] = (("link", 0o777, 0, 0, entry) if isinstance(entry, str)
                           else ("file", *entry))
    return after


def expected_as(after):
    return {path: (kind, mode, uid, gid, sha256(body) if kind == "file" else body)
            for path, (kind, mode, uid, gid, body) in after.items()}


@dataclasses.dataclass
class SampleRun:
    """What one sample update showed: the page nginx served before, the
    caller's and the updater's reports, whether the kernel restarted, and
    after the reboot installed_tree() of the install tree and what it
    should be, the page, the access point and the device's own check of
    its release, (exit status, lines) (these three None where no check
    boot can follow: on UBIFS)."""
    served_before: str
    caller: dict
    updating: dict
    reports: list
    restarted: bool
    tree: dict
    expected: dict
    served_after: dict = None
    access_point: dict = None
    verdict: tuple = None

    def runs(self):
        """The command lines the updater ran, in order."""
        return [re.match(r"run (.*)#\d+ ", text).group(1) for _, text in self.reports
                if text.startswith("run ")]

    def statuses(self):
        """{(command line#count, its status)} of every command that ended."""
        return {re.match(r"done (.*#\d+) status=(\d+)", text).groups()
                for _, text in self.reports if text.startswith("done ")}

    def when(self, start):
        """When (host seconds) the first report beginning with start came."""
        return next(stamp for stamp, text in self.reports if text.startswith(start))


def run_sample(board, fs="ext4", mount_options=(), timeout=300, **options):
    """The sample update on the board: the install disk (on UBIFS, the
    ext4 disk the flash is filled from, and the results disk the shutdown
    lists the flash on), one update boot to the kernel's restart, with
    options for its start-up (Board.boot), then (but on UBIFS) a check
    boot. Returns a SampleRun; raises BoardError where the board never said
    what it should."""
    installed, staged = board.work / "installed", board.work / "staged"
    lay_out_installed(installed, INSTALLED)
    lay_out_release(staged, STAGED)
    expected = expected_as({**AFTER, **manifest_entries(staged)})
    disk = make_disk(board.work / "install.img", "ext4" if fs == "ubifs" else fs, installed)
    disks = {"install": disk}
    if fs == "ubifs":
        disks["results"] = results_disk(board.work / "results.img")
    boot = board.boot("update", disks, staging=staged, fs=fs, mount_options=mount_options,
                      **options)
    try:
        served = boot.report(r"nginx serves")["sha256"]
        boot.report(r"hostapd AP-ENABLED")
        updating = boot.report(r"updating")
        caller = boot.report(r"caller status")
        restarted = boot.wait_restarted(timeout) == 0
    finally:
        boot.close()
    run = SampleRun(served, caller, updating, boot.reports(), restarted, None, expected)
    if fs == "ubifs":
        run.tree = installed_tree(read_results(disks["results"]))
    else:
        checked = board.check(disk, fs, mount_options)
        run.served_after, run.access_point = checked.serves, checked.access_point
        run.tree, run.verdict = installed_tree(checked.results), checked.verdict
    return run
