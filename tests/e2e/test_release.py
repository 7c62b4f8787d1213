"""A release lands whole or not at all, through the real binary on a real
file system (the install tree on ext4, on a loop device): a release of a
few dozen changes spoiled in one way leaves the old one byte for byte, with
its names, modes, owners and inodes, and no hidden area, while the commands
and the reboot still run; a sound one arrives whole, and the device's own
check (kestrune-check) says so. The unit tables (tests/tree_mirror_test.cpp)
pin each rule; these rows show it through main, as a device runs it."""

import fcntl
import os
import pwd
import socket
import stat
import struct

from testbed.release import check, make_manifest
from testbed.sandbox.device import DST_ROOT, SRC_ROOT
from testbed.sandbox.harness import HIDDEN_AREA, SANDBOX, sh, wait_until
from testbed.sandbox.trees import kinds_and_bytes, mirror_of, snapshot, write

from .base import FAULT_INJECT, UpdaterTest, needs_preload, needs_root

BUILD_MACHINE = 1000
# FS_IOC_GETFLAGS, FS_IOC_SETFLAGS and FS_IMMUTABLE_FL, as linux/fs.h has them.
GETFLAGS, SETFLAGS, IMMUTABLE = 0x80086601, 0x40086602, 0x10


def lay_out():
    """The device runs release 1.0; release 2.0 is staged: three replaced
    files, 20 more of which half replace installed ones, a new directory
    with what it holds, a new library."""
    for name in ("bin/app", "etc/app.conf", "www/index.html"):
        write(DST_ROOT / name, b"1.0 " + name.encode(), mode=0o644)
        write(SRC_ROOT / name, b"2.0 " + name.encode(), mode=0o644)
    os.chmod(DST_ROOT / "bin" / "app", 0o755)
    for number in range(20):
        name = f"data/{number:02d}"
        if number % 2 == 0:
            write(DST_ROOT / name, b"1.0 " + name.encode(), mode=0o640)
        write(SRC_ROOT / name, b"2.0 " + name.encode(), mode=0o644)
    write(SRC_ROOT / "share" / "new" / "a", b"2.0 a", mode=0o644)
    write(SRC_ROOT / "share" / "new" / "b", b"2.0 b", mode=0o644)
    write(SRC_ROOT / "lib" / "libx.so.2", b"2.0 libx", mode=0o644)
    write(DST_ROOT / "data" / "settings.db", b"the user's own", mode=0o600)


def immutable(path, on=True):
    """Sets or clears the flag no rename, write or new name passes."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        flags = struct.unpack("l", fcntl.ioctl(fd, GETFLAGS, struct.pack("l", 0)))[0]
        flags = flags | IMMUTABLE if on else flags & ~IMMUTABLE
        fcntl.ioctl(fd, SETFLAGS, struct.pack("l", flags))
    finally:
        os.close(fd)


def two_paths():
    os.symlink("www", DST_ROOT / "site")
    write(SRC_ROOT / "site" / "index.html", b"not what www stages", mode=0o644)


# (the spoil, what it does, the file-size limit the updater is started with)
SPOILS = [
    ("a staged file owned by another user",
     lambda: os.lchown(SRC_ROOT / "etc" / "app.conf", BUILD_MACHINE, BUILD_MACHINE), None),
    ("a staged file writable by its group",
     lambda: os.chmod(SRC_ROOT / "etc" / "app.conf", 0o664), None),
    ("a staged file writable by others", lambda: os.chmod(SRC_ROOT / "data" / "07", 0o646), None),
    ("a staged directory owned by another user",
     lambda: os.lchown(SRC_ROOT / "share" / "new", BUILD_MACHINE, BUILD_MACHINE), None),
    # Page zero of a process is never mapped: reading it fails with EIO.
    ("a staged file whose read fails with EIO",
     lambda: os.symlink("/proc/self/mem", SRC_ROOT / "bin" / "tool"), None),
    ("a staged file over the file-size limit",
     lambda: write(SRC_ROOT / "data" / "image", b"i" * (1 << 16), mode=0o644), 1 << 15),
    ("an installed file that cannot be replaced (immutable)",
     lambda: immutable(DST_ROOT / "www" / "index.html"), None),
    ("an installed directory where no name can be made (immutable)",
     lambda: immutable(DST_ROOT / "etc"), None),
    ("an installed directory where a file is staged",
     lambda: os.makedirs(DST_ROOT / "data" / "03"), None),
    ("an installed file where a directory is staged",
     lambda: write(DST_ROOT / "share", b"a file"), None),
    ("two paths to one directory staging other bytes for one name", two_paths, None),
]


def errors_as(user, *attempts):
    """The name of the error each attempt (a function) met when called in a
    child that runs as user, or "none" where it met none."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(read_end)
            account = pwd.getpwnam(user)
            os.setgroups([])
            os.setgid(account.pw_gid)
            os.setuid(account.pw_uid)
            met = []
            for attempt in attempts:
                try:
                    attempt()
                    met.append("none")
                except OSError as error:
                    met.append(type(error).__name__)
            os.write(write_end, " ".join(met).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as said:
        met = said.read().decode().split()
    os.waitpid(child, 0)
    return met


def verdict(install):
    """What kestrune-check says of the install tree against the manifest of
    the staged release, as make-swu makes it: (status, its first line)."""
    manifest, why = make_manifest("2.0", SRC_ROOT, SANDBOX / "manifest")
    assert manifest is not None, why
    status, said = check(install, manifest)
    return status, said[0]


class ReleaseTest(UpdaterTest):
    device_options = {"install": "ext4"}

    def assertArrivedWhole(self, before):
        expected = {**kinds_and_bytes(before), **mirror_of(SRC_ROOT)}
        self.assertEqual(kinds_and_bytes(snapshot(DST_ROOT)), expected)
        status, said = verdict(DST_ROOT)
        self.assertEqual((status, said.split(" (")[0]), (0, "release 2.0 installed whole"))
        self.assertNoStagedLeftovers()

    @needs_root
    def test_a_spoiled_release_leaves_the_old_one_whole(self):
        for name, spoil, fsize in SPOILS:
            with self.subTest(name):
                self.fresh_device()
                lay_out()
                spoil()
                before = snapshot(DST_ROOT)
                try:
                    self.update(fsize=fsize)
                finally:
                    for path in (DST_ROOT / "www" / "index.html", DST_ROOT / "etc"):
                        immutable(path, False)

                self.assertCommandsInOrder()
                self.assertEqual(snapshot(DST_ROOT), before)
                self.assertNoStagedLeftovers()
                status, said = verdict(DST_ROOT)
                self.assertEqual(status, 1, said)

    @needs_root
    def test_a_sound_release_arrives_whole(self):
        def passed_over():
            os.mkfifo(SRC_ROOT / "control")
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(str(SRC_ROOT / "www" / "socket"))
            self.addCleanup(listener.close)
            os.symlink("/nowhere", SRC_ROOT / "dangling")
            os.symlink("/", SRC_ROOT / "bin" / "to-a-directory")

        def nearly_full():
            # Room for the new files and one replaced file's copy at a time.
            for number in range(6):
                write(DST_ROOT / f"image-{number}", b"o" * (1 << 20), mode=0o644)
                write(SRC_ROOT / f"image-{number}", b"n" * (1 << 20), mode=0o644)
            sh("sync")
            space = os.statvfs(DST_ROOT)
            write(DST_ROOT / "filler",
                  b"f" * (space.f_bavail * space.f_frsize - (5 << 20) // 2), mode=0o644)
            sh("sync")

        rows = (("as staged", lambda: None, None),
                ("with FIFOs, a socket and links to nothing and to a directory", passed_over,
                 None),
                ("that fits only one file at a time", nearly_full, 16 << 20))
        for name, shape, size in rows:
            with self.subTest(name):
                self.fresh_device(install_size=size)
                lay_out()
                shape()
                before = snapshot(DST_ROOT)

                self.update()

                self.assertCommandsInOrder()
                self.assertArrivedWhole(before)

    @needs_root
    def test_a_directory_reached_by_two_paths_gets_every_change(self):
        for install in ("mount", "ext4"):
            for how in ("an installed link", "a bind mount"):
                with self.subTest(install=install, how=how):
                    self.fresh_device(install=install)
                    lay_out()
                    if how == "an installed link":
                        os.symlink("www", DST_ROOT / "site")
                    else:
                        os.makedirs(DST_ROOT / "site")
                        sh("mount", "--bind", str(DST_ROOT / "www"), str(DST_ROOT / "site"))
                    write(DST_ROOT / "www" / "old.css", b"1.0 css")
                    write(SRC_ROOT / "site" / "old.css", b"2.0 css", mode=0o644)
                    write(SRC_ROOT / "site" / "new.js", b"2.0 js", mode=0o644)
                    write(SRC_ROOT / "site" / "img" / "logo", b"2.0 logo", mode=0o644)
                    write(SRC_ROOT / "www" / "img" / "icon", b"2.0 icon", mode=0o644)

                    self.update()

                    www = {path: body for path, (kind, body) in
                           kinds_and_bytes(snapshot(DST_ROOT / "www")).items() if kind == "file"}
                    self.assertEqual(www, {b"/index.html": b"2.0 www/index.html",
                                           b"/old.css": b"2.0 css", b"/new.js": b"2.0 js",
                                           b"/img/logo": b"2.0 logo", b"/img/icon": b"2.0 icon"})
                    self.assertNoStagedLeftovers()

    @needs_root
    @needs_preload
    def test_a_prepared_release_is_closed_to_other_users(self):
        # Paused by the preload at the switch's first rename, the release
        # prepared whole: nothing shows yet, and the hidden area is root's
        # alone (0700), so the web server's user can neither list it nor
        # read a prepared copy.
        lay_out()
        before = snapshot(DST_ROOT)
        pause = SANDBOX / "paused"
        run = self.device.start(env={"LD_PRELOAD": FAULT_INJECT, "KESTRUNE_PAUSE_AT": "rename#1",
                                     "KESTRUNE_PAUSE_FILE": str(pause)})
        try:
            wait_until(pause.exists, what="the switch's first rename")
            self.assertEqual({path: entry for path, entry in snapshot(DST_ROOT).items()
                              if b"/" + HIDDEN_AREA not in path}, before)
            area = os.path.join(os.fsencode(DST_ROOT), HIDDEN_AREA)
            info = os.lstat(area)
            self.assertEqual((stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), info.st_uid),
                             (stat.S_IFDIR, 0o700, 0))
            prepared = [os.path.join(top, name) for top, _, names in os.walk(area)
                        for name in names if os.path.isfile(os.path.join(top, name))]
            self.assertTrue(prepared, "no prepared copy in the area")
            self.assertEqual(errors_as("www-data", lambda: os.listdir(area),
                                       lambda: open(prepared[0], "rb").close()),
                             ["PermissionError", "PermissionError"])
        finally:
            pause.unlink(missing_ok=True)
        self.assertFinished(run)
        self.assertArrivedWhole(before)

    def test_a_deep_tree_under_a_low_descriptor_limit_arrives_whole(self):
        self.fresh_device(install="mount")
        deep = SRC_ROOT / "deep"
        for level in range(20):
            deep = deep / f"l{level:02d}"
            for number in range(3):
                write(deep / f"f{number}", b"%d/%d" % (level, number), mode=0o644)
        before = snapshot(DST_ROOT)

        self.update(nofile=32)

        self.assertEqual(kinds_and_bytes(snapshot(DST_ROOT)),
                         {**kinds_and_bytes(before), **mirror_of(SRC_ROOT)})
        self.assertNoStagedLeftovers()
