"""The mirror as it runs through main: one whole tree byte for byte, and
what only a whole run shows (real file systems, a kill, the system's own
limits). What each kind of entry and destination gets is the unit tables'
to pin; the cases here that touch the same rules say what they add."""

import ctypes
import os
import signal
import socket
import stat
import subprocess
import time

from testbed.sandbox.device import DST_ROOT, SRC_ROOT
from testbed.sandbox.harness import HIDDEN_AREA, SANDBOX, alive, real_root, wait_until
from testbed.sandbox.trees import (EVERY_BYTE, EVERY_NAME_BYTE, kinds_and_bytes,
                           mirror_of, snapshot, write)

from .base import UpdaterTest, needs_root


class MirrorTest(UpdaterTest):
    def test_tree_is_mirrored_byte_for_byte(self):
        # The reference for a whole tree through main: every name byte,
        # links in the staging tree, install-only files, arguments ignored.
        big = b"".join(i.to_bytes(4, "big") + EVERY_BYTE for i in range(20000))
        write(os.fsencode(SRC_ROOT) + b"/" + EVERY_NAME_BYTE, EVERY_BYTE * 4)
        write(SRC_ROOT / "lines\nand spaces" / "empty")
        os.makedirs(SRC_ROOT / "void")
        write(SRC_ROOT / ".hidden", b"dot")
        write(SRC_ROOT / "..dots", b"two dots")
        write(SRC_ROOT / "..." / ".config" / "x", b"three dots")
        write(SRC_ROOT / "deep" / "a" / "b" / "c" / "big.bin", big)
        write(SRC_ROOT / "run.sh", b"#!/bin/sh\n", mode=0o755)
        write(SANDBOX / "outside.txt", b"outside the staging tree")
        os.symlink("deep/a/b/c/big.bin", SRC_ROOT / "relative-link")
        os.symlink(SANDBOX / "outside.txt", SRC_ROOT / "absolute-link")
        write(DST_ROOT / "install-only.txt", b"mine", mode=0o600)
        os.utime(DST_ROOT / "install-only.txt", (1_000_000, 1_000_000))
        os.makedirs(DST_ROOT / "deep", mode=0o700)
        write(DST_ROOT / "deep" / "a" / "local.conf", b"kept")
        before = snapshot(DST_ROOT)

        self.update(umask=0o027, args=["--help", "-n", "/tmp/elsewhere"])

        after = snapshot(DST_ROOT)
        expected = mirror_of(SRC_ROOT)
        mirrored = kinds_and_bytes(after)
        self.assertEqual({p: mirrored[p] for p in expected}, expected)
        for path in [b"/install-only.txt", b"/deep/a/local.conf"]:
            self.assertEqual(after[path], before[path], "install-only files stay as they were")
        self.assertEqual(os.stat(DST_ROOT / "install-only.txt").st_mtime, 1_000_000)
        self.assertEqual(set(after), set(expected) | {b"/install-only.txt", b"/deep/a/local.conf"})
        self.assertEqual(after[b"/deep"][1], 0o700, "an existing directory keeps its mode")
        self.assertEqual(after[b"/void"][1], 0o750)
        # A new file gets the staged file's permission bits less the umask
        # (through a staged link, its target's).
        for new_file, mode in [(b"/run.sh", 0o750), (b"/relative-link", 0o640),
                               (b"/" + EVERY_NAME_BYTE, 0o640)]:
            self.assertEqual(after[new_file][1], mode, "new files get the staged mode less the umask")
        self.assertNoStagedLeftovers()

    def test_times_are_not_carried_over(self):
        # Staged and installed files dated long ago: a new file and a
        # replaced one are dated by the update, an unchanged one keeps the
        # times it had, and no staged time reaches the install tree.
        long_ago = 1_000_000
        for name, staged, installed in (("new", b"new", None), ("replaced", b"2.0", b"1.0"),
                                        ("unchanged", b"same", b"same")):
            write(SRC_ROOT / name, staged)
            os.utime(SRC_ROOT / name, (long_ago + 1, long_ago + 1))
            if installed is not None:
                write(DST_ROOT / name, installed)
                os.utime(DST_ROOT / name, (long_ago, long_ago))
        started = time.time()

        self.update()

        times = {name: os.stat(DST_ROOT / name).st_mtime for name in ("new", "replaced", "unchanged")}
        # File times come from a clock coarser than time.time().
        self.assertGreaterEqual(times["new"], started - 1)
        self.assertGreaterEqual(times["replaced"], started - 1)
        self.assertEqual(times["unchanged"], long_ago)
        self.assertEqual((DST_ROOT / "replaced").read_bytes(), b"2.0")

    @needs_root
    def test_replaced_files_keep_mode_and_owner(self):
        # The unit table is the reference; this adds the umask of a real
        # caller, which a replaced file must not take.
        write(SRC_ROOT / "conf", b"new conf")
        write(SRC_ROOT / "tool", b"new tool")
        write(SRC_ROOT / "via-link", b"through the link")
        write(DST_ROOT / "conf", b"old conf which is longer than the new one", mode=0o640)
        write(DST_ROOT / "tool", b"old tool")
        os.chown(DST_ROOT / "conf", 1234, 5678)
        os.chown(DST_ROOT / "tool", 4321, 8765)
        os.chmod(DST_ROOT / "tool", 0o4750)
        write(DST_ROOT / "real" / "target", b"old target", mode=0o604)
        os.symlink("real/target", DST_ROOT / "via-link")

        self.update(umask=0o077)

        after = snapshot(DST_ROOT)
        self.assertEqual(after[b"/conf"][:5], ("file", 0o640, 1234, 5678, b"new conf"))
        self.assertEqual(after[b"/tool"][:5], ("file", 0o4750, 4321, 8765, b"new tool"))
        # An installed link within the tree takes the staged file itself,
        # with what the file at its end had; that file keeps its bytes.
        self.assertEqual(after[b"/via-link"][:5], ("file", 0o604, 0, 0, b"through the link"))
        self.assertEqual(after[b"/real/target"][:5], ("file", 0o604, 0, 0, b"old target"))
        self.assertNoStagedLeftovers()

    def test_paths_are_never_cut(self):
        # Any tree the staging file system holds arrives whole: over 1 KiB of
        # relative path, a chain of directories whose leaves lie 10,000
        # bytes deep (more than twice the system's path limit), and one
        # 2,000 levels deep, with the updater started at an open-file limit
        # of 64.
        long_dir = os.path.join(*["d" * 200 + str(i) for i in range(6)])
        write(SRC_ROOT / long_dir / "file", b"at the end of a long path")
        write(SRC_ROOT / "after", b"after the deep chains")
        chains = {"long": [chain_name(level) for level in range(40)],
                  "deep": [f"{level % 100:02d}" for level in range(2000)]}
        path_max = os.pathconf(SRC_ROOT, "PC_PATH_MAX")
        self.assertGreater(len(str(DST_ROOT)) + sum(1 + len(n) for n in chains["long"]),
                           10_000)
        self.assertGreater(len(str(DST_ROOT)) + 3 * len(chains["deep"]), path_max)
        for top, names in chains.items():
            os.makedirs(SRC_ROOT / top, exist_ok=True)
            fd = os.open(SRC_ROOT / top, os.O_RDONLY | os.O_DIRECTORY)
            for level, name in enumerate(names):
                os.mkdir(name, dir_fd=fd)
                next_fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = next_fd
                if top == "long" or level % 100 == 99:
                    leaf = os.open("leaf", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                    os.write(leaf, b"level %d" % level)
                    os.close(leaf)
            os.close(fd)

        self.update(nofile=64)

        self.assertEqual((DST_ROOT / long_dir / "file").read_bytes(), b"at the end of a long path")
        self.assertEqual((DST_ROOT / "after").read_bytes(), b"after the deep chains")
        for top, names in chains.items():
            fd = os.open(DST_ROOT / top, os.O_RDONLY | os.O_DIRECTORY)
            leaves = []
            for level, name in enumerate(names):
                next_fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = next_fd
                if top == "long" or level % 100 == 99:
                    leaf = os.open("leaf", os.O_RDONLY, dir_fd=fd)
                    leaves.append(os.read(leaf, 100))
                    os.close(leaf)
            os.close(fd)
            expected = [b"level %d" % level for level in range(len(names))
                        if top == "long" or level % 100 == 99]
            self.assertEqual(leaves, expected, top)

    def test_file_over_the_callers_size_limit_abandons_the_release(self):
        # A file-size limit of 1 MiB inherited from the caller: a write past
        # it would end the updater with SIGXFSZ half way. A release with a
        # larger file cannot arrive whole, so none of it does; one whose
        # files are all at the limit or under it arrives. The update goes on
        # to the reboot either way.
        write(DST_ROOT / "firmware.bin", b"previous firmware", mode=0o640)
        before = snapshot(DST_ROOT)
        write(SRC_ROOT / "firmware.bin", EVERY_BYTE * (3 << 12))
        write(SRC_ROOT / "at-the-limit", EVERY_BYTE * (1 << 12))
        write(SRC_ROOT / "zz" / "after", b"after the large file")

        self.update(fsize=1 << 20)

        self.assertEqual(snapshot(DST_ROOT), before)
        self.assertCommandsInOrder()

        self.fresh_device(keep_staging=True, keep_install=True)
        (SRC_ROOT / "firmware.bin").unlink()
        self.update(fsize=1 << 20)

        after = snapshot(DST_ROOT)
        self.assertEqual(after[b"/firmware.bin"], before[b"/firmware.bin"])
        self.assertEqual(after[b"/at-the-limit"][4], EVERY_BYTE * (1 << 12))
        self.assertEqual(after[b"/zz/after"][4], b"after the large file")
        self.assertCommandsInOrder()
        self.assertNoStagedLeftovers()

    def test_file_over_2_gib_arrives_whole(self):
        # Offsets past 2 GiB need 64-bit file offsets on a 32-bit board. The
        # staged file is sparse, with marks on either side of each boundary.
        size = (1 << 31) + (3 << 20) + 12345
        marks = {0: b"start", (1 << 31) - 3: b"across 2 GiB",
                 (1 << 31) + (1 << 20): b"past 2 GiB", size - 4: b"end!"}
        SRC_ROOT.mkdir()
        with open(SRC_ROOT / "image.bin", "wb") as f:
            f.truncate(size)
            for offset, mark in marks.items():
                f.seek(offset)
                f.write(mark)
        write(DST_ROOT / "image.bin", b"previous image")

        self.update()

        installed = DST_ROOT / "image.bin"
        self.assertEqual(os.stat(installed).st_size, size)
        with open(SRC_ROOT / "image.bin", "rb") as staged, open(installed, "rb") as copy:
            for offset, mark in marks.items():
                copy.seek(offset)
                self.assertEqual(copy.read(len(mark)), mark, f"at offset {offset}")
            copy.seek(0)
            chunk = 1 << 22
            for offset in range(0, size, chunk):
                self.assertEqual(copy.read(chunk), staged.read(chunk), f"at offset {offset}")
        installed.unlink()

    def test_entries_that_are_not_files_leave_the_install_tree_alone(self):
        # The unit table is the reference; this adds each kind as readdir
        # reports it, and staged links to each kind.
        os.makedirs(SRC_ROOT)
        os.symlink("/nowhere/at/all", SRC_ROOT / "dangling")
        os.mkfifo(SRC_ROOT / "fifo")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(str(SRC_ROOT / "socket"))
        self.addCleanup(listener.close)
        os.makedirs(SANDBOX / "a-directory", exist_ok=True)
        os.symlink(SANDBOX / "a-directory", SRC_ROOT / "dir-link")
        kinds = ["dangling", "fifo", "socket", "dir-link"]
        with self.subTest("device node"):
            if not real_root():
                self.skipTest("making a device node needs the machine's root")
            os.mknod(SRC_ROOT / "device", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            kinds.append("device")
        for kind in kinds:
            write(DST_ROOT / kind, b"installed " + kind.encode(), mode=0o640)
            os.symlink(SRC_ROOT / kind, SRC_ROOT / ("new-" + kind))
        write(SRC_ROOT / "regular", b"still copied")
        before = snapshot(DST_ROOT)

        self.update()

        after = snapshot(DST_ROOT)
        for kind in kinds:
            self.assertEqual(after[b"/" + kind.encode()], before[b"/" + kind.encode()], kind)
        self.assertEqual(set(after), set(before) | {b"/regular"}, "nothing new for non-files")
        self.assertEqual(after[b"/regular"][4], b"still copied")

    @needs_root
    def test_unknown_entry_types_are_learned_from_the_file_system(self):
        image = SANDBOX / "nofiletype.img"
        subprocess.run(["truncate", "-s", "16M", str(image)], check=True)
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-O", "^filetype", str(image)], check=True)
        os.makedirs(SRC_ROOT)
        subprocess.run(["mount", "-o", "loop", str(image), str(SRC_ROOT)], check=True)
        subprocess.run(["rm", "-rf", str(SRC_ROOT / "lost+found")], check=True)
        write(SRC_ROOT / "etc" / "app.conf", b"conf")
        write(SRC_ROOT / "bin" / "nested" / "tool", EVERY_BYTE)
        os.makedirs(SRC_ROOT / "empty")
        os.symlink("etc/app.conf", SRC_ROOT / "conf-link")
        self.assertEqual(set(entry_types(SRC_ROOT).values()), {0}, "the fixture reports DT_UNKNOWN")

        self.update()

        self.assertEqual(kinds_and_bytes(snapshot(DST_ROOT)), {
            b"/etc": ("dir", None), b"/etc/app.conf": ("file", b"conf"),
            b"/bin": ("dir", None), b"/bin/nested": ("dir", None),
            b"/bin/nested/tool": ("file", EVERY_BYTE), b"/empty": ("dir", None),
            b"/conf-link": ("file", b"conf")})


def chain_name(level):
    """One level of a chain of directories whose path passes the system's
    limit: a name of the longest length a name may have."""
    return f"{level:03d}" + "x" * 252


def entry_types(directory):
    """d_type of each entry as readdir reports it, "." and ".." included."""
    class Dirent(ctypes.Structure):
        _fields_ = [("d_ino", ctypes.c_uint64), ("d_off", ctypes.c_int64),
                    ("d_reclen", ctypes.c_ushort), ("d_type", ctypes.c_ubyte),
                    ("d_name", ctypes.c_char * 256)]
    libc = ctypes.CDLL(None, use_errno=True)
    libc.opendir.restype = ctypes.c_void_p
    libc.readdir64.restype = ctypes.POINTER(Dirent)
    libc.readdir64.argtypes = [ctypes.c_void_p]
    libc.closedir.argtypes = [ctypes.c_void_p]
    stream = libc.opendir(os.fsencode(directory))
    types = {}
    while True:
        entry = libc.readdir64(stream)
        if not entry:
            break
        types[entry.contents.d_name] = entry.contents.d_type
    libc.closedir(stream)
    return types


class WholeOrNothingTest(UpdaterTest):
    device_options = {"install_size": "1m"}

    def test_full_file_system_keeps_previous_files(self):
        # The unit table is the reference for one copy; this adds that the
        # walk goes on past the failures to what still fits.
        write(DST_ROOT / "big", b"previous " * 10000, mode=0o640)
        before = snapshot(DST_ROOT)
        write(SRC_ROOT / "big", EVERY_BYTE * 8192)
        write(SRC_ROOT / "new-big", EVERY_BYTE * 8192)
        write(SRC_ROOT / "small", b"fits")
        write(SRC_ROOT / "dir" / "after", b"fits too")

        self.update()

        after = snapshot(DST_ROOT)
        self.assertEqual(after[b"/big"], before[b"/big"])
        self.assertNotIn(b"/new-big", after)
        self.assertEqual(after[b"/small"][4], b"fits")
        self.assertEqual(after[b"/dir/after"][4], b"fits too")
        self.assertNoStagedLeftovers()


def installed(root):
    """The installed tree as a user of it sees it: the hidden areas, where
    a release is prepared, left out."""
    return {path: entry for path, entry in snapshot(root).items()
            if b"/" + HIDDEN_AREA not in path}


class CutShortWhilePreparingTest(UpdaterTest):
    """Nothing of a release shows before it is prepared whole: a signal
    burst does not end the prepare, a kill leaves the installed release byte
    for byte, and the next run removes what the first prepared."""

    def test_kill_while_preparing_leaves_the_old_release_for_the_next_run(self):
        write(DST_ROOT / "huge", b"previous content", mode=0o640)
        write(DST_ROOT / "conf", b"old conf")
        write(DST_ROOT / "dir" / "old", b"old")
        before = snapshot(DST_ROOT)
        SRC_ROOT.mkdir()
        # Its blocks allocated, so that the copy moves every byte of them
        # (a file that is all holes would be copied at once).
        with open(SRC_ROOT / "huge", "wb") as f:
            os.posix_fallocate(f.fileno(), 0, 1 << 30)
        for name in ("conf", "dir/old", "dir/new", "new-dir/file", "added"):
            write(SRC_ROOT / name, b"new " + name.encode())
        run = self.device.start()
        pid = run.detached_pid()

        def copying():
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(str(DST_ROOT) + "/"):
                        return True
                except FileNotFoundError:
                    pass
            return False

        wait_until(copying, what="the copy to start")
        os.kill(pid, signal.SIGSTOP)
        self.assertEqual(installed(DST_ROOT), before, "nothing shows before the release is whole")
        for number in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGUSR1,
                       signal.SIGUSR2, signal.SIGCHLD):
            os.kill(pid, number)
        os.kill(pid, signal.SIGCONT)
        wait_until(copying, what="the copy to go on after the burst")
        os.kill(pid, signal.SIGSTOP)
        self.assertTrue(alive(pid), "the burst ended the update")
        self.assertEqual(installed(DST_ROOT), before, "nothing shows after the burst")
        os.kill(pid, signal.SIGKILL)
        self.assertEqual(run.wait(), ("signal", signal.SIGKILL))
        self.assertEqual(installed(DST_ROOT), before)

        (SRC_ROOT / "huge").write_bytes(b"new huge")
        self.update()

        self.assertEqual(kinds_and_bytes(snapshot(DST_ROOT)), kinds_and_bytes(snapshot(SRC_ROOT)))
        self.assertNoStagedLeftovers()
