"""End-to-end tests: the real updater, started as its caller on the board
would start it, inside the sandbox. Run through scripts/sandbox; see the
README for which cases need the machine's root."""

import ctypes
import os
import resource
import signal
import socket
import stat
import subprocess
import threading
import unittest

from sandbox.device import (COMMANDS, DST_ROOT, EMULATED_FAULT_SIGNALS,
                            EMULATION_LIMITS, EMULATOR, GUARDED_SIGNALS,
                            SANDBOX, SRC_ROOT, Device, Events, alive,
                            proc_status, processes_named, read_only,
                            real_root, sanitizer_reports, signal_mask,
                            wait_until)
from sandbox.trees import (EVERY_BYTE, EVERY_NAME_BYTE, kinds_and_bytes,
                           mirror_of, snapshot, write)

needs_root = unittest.skipUnless(
    real_root(), "needs the machine's root (not root in a user namespace)")
FAULT_INJECT = os.environ.get("KESTRUNE_FAULT_INJECT")
NO_PRELOAD = EMULATION_LIMITS["preload"] if EMULATOR else "KESTRUNE_FAULT_INJECT is not set"


def raise_open_file_limit(wanted):
    """Raises this process's open-file limit towards wanted, as far as it is
    allowed to (raising the hard limit needs CAP_SYS_RESOURCE); returns it."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(hard, wanted)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class UpdaterTest(unittest.TestCase):
    device_options = {}

    def setUp(self):
        self.device = Device(**self.device_options)
        self.addCleanup(lambda: self.device.close())
        self.reports_before = set(sanitizer_reports())

    def fresh_device(self, **options):
        self.device.close()
        self.device = Device(**{**self.device_options, **options})

    def update(self, **options):
        """One whole run; checks what every run must show and returns it."""
        run = self.device.start(**options)
        self.assertFinished(run)
        return run

    def assertFinished(self, run):
        self.assertEqual(run.started_status(), 0)
        self.assertEqual(run.wait(), ("exit", 0))
        self.assertEqual(run.output(), b"", "the updater must print nothing")
        reports = sanitizer_reports()
        self.assertEqual({name: reports[name] for name in set(reports) - self.reports_before}, {})

    def assertCommandsInOrder(self):
        synchronous = [line for line in Events.runs() if line != "nohup reboot"]
        self.assertEqual(synchronous, list(COMMANDS))
        # The reboots sent to the background get to it in their own time.
        wait_until(lambda: Events.runs().count("nohup reboot") == 2,
                   what="both background reboots")

    def assertNoStagedLeftovers(self, root=DST_ROOT):
        leftovers = [path for path in snapshot(root)
                     if os.path.basename(path).startswith(b".kestrune-update-")]
        self.assertEqual(leftovers, [])


class DetachmentTest(UpdaterTest):
    def test_caller_sees_zero_before_the_first_command(self):
        with open(SANDBOX / "stdin-marker", "w") as marker:
            run = self.device.start(holds=["killall nginx"], stdin=marker)
        run.wait_held("killall nginx")
        self.assertEqual(run.started_status(), 0)
        self.assertEqual(Events.runs(), ["killall nginx"])

        pid = run.detached_pid()
        self.assertNotEqual(pid, run.started.pid)
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        self.assertEqual((int(fields[2]), int(fields[3])), (pid, pid),
                         "leads its own process group and session")
        self.assertEqual(int(fields[4]), 0, "has no controlling terminal")
        self.assertEqual(os.listdir(f"/proc/{pid}/fd"), ["0"])
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/0"), str(SANDBOX / "stdin-marker"))
        self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), "/")

        # While a command runs, system() itself ignores SIGINT and blocks
        # SIGCHLD in the caller; every other guarded signal is caught, and
        # none is ignored by the updater.
        with self.subTest("signal dispositions"):
            if EMULATOR:
                self.skipTest(EMULATION_LIMITS["proc"])
            caught = signal_mask(pid, "SigCgt")
            self.assertTrue(set(GUARDED_SIGNALS) - {signal.SIGINT} <= caught)
            self.assertEqual(signal_mask(pid, "SigIgn") & set(GUARDED_SIGNALS),
                             {signal.SIGINT})
        run.release("killall nginx")
        self.assertFinished(run)

    def test_descriptors_above_zero_are_closed_whatever_the_limit(self):
        big = raise_open_file_limit(1 << 20)
        cases = [("close_range", big, {}), ("close loop", 4096, {"KESTRUNE_NO_CLOSE_RANGE": "1"})]
        for name, limit, env in cases:
            with self.subTest(name):
                if env and not FAULT_INJECT:
                    self.skipTest(NO_PRELOAD)
                if env:
                    env = {**env, "LD_PRELOAD": FAULT_INJECT}
                inherited = os.open("/dev/null", os.O_RDONLY)
                high = [os.dup2(inherited, fd) for fd in (3, 9, limit - 1)]
                try:
                    run = self.device.start(holds=["killall nginx"], env=env,
                                            nofile=limit, pass_fds=high)
                    run.wait_held("killall nginx")
                    self.assertEqual(os.listdir(f"/proc/{run.detached_pid()}/fd"), ["0"])
                    run.release("killall nginx")
                    self.assertFinished(run)
                finally:
                    for fd in {inherited, *high}:
                        os.close(fd)
                self.fresh_device()


class SequenceTest(UpdaterTest):
    def test_commands_run_in_order_around_the_services(self):
        write(SRC_ROOT / "app.bin", EVERY_BYTE)
        self.assertTrue(self.device.nginx_answers())
        run = self.device.start(holds=["mount -o rw,remount /opt/kestrune", "killall hostapd"])

        run.wait_held("mount -o rw,remount /opt/kestrune")
        wait_until(lambda: not processes_named("nginx"), what="nginx to stop")
        self.assertFalse(self.device.nginx_answers())
        self.assertTrue(read_only(DST_ROOT))
        self.assertTrue(alive(self.device.hostapd.pid), "hostapd is stopped after the remount")
        run.release("mount -o rw,remount /opt/kestrune")

        run.wait_held("killall hostapd")
        self.assertFalse(read_only(DST_ROOT), "the remount comes before hostapd is stopped")
        self.assertTrue(alive(self.device.hostapd.pid))
        self.assertFalse((DST_ROOT / "app.bin").exists(), "nothing is copied before hostapd stops")
        run.release("killall hostapd")

        self.assertFinished(run)
        self.assertCommandsInOrder()
        self.assertEqual(self.device.hostapd.wait(10), 0)
        self.assertIn(f"hostapd stopped by SIGTERM pid={self.device.hostapd.pid}", Events.lines())
        self.assertEqual((DST_ROOT / "app.bin").read_bytes(), EVERY_BYTE)

    def test_missing_services_and_staging_change_nothing_else(self):
        # (what is missing, services running, install tree, staging tree)
        cases = [
            ("no staging tree, no install root", True, "none", None),
            ("empty staging tree", True, "mount", "dir"),
            ("staging root is a file", True, "mount", "file"),
            ("no nginx or hostapd running", False, "mount", "tree"),
        ]
        for name, services, install, staging in cases:
            with self.subTest(name):
                self.fresh_device(install=install, services=services)
                if staging == "dir":
                    SRC_ROOT.mkdir()
                elif staging == "file":
                    write(SRC_ROOT, b"not a directory")
                elif staging == "tree":
                    write(SRC_ROOT / "d" / "f", b"copied all the same")
                self.update(umask=0o027)
                self.assertCommandsInOrder()
                if install == "none":
                    info = os.stat(DST_ROOT)
                    self.assertTrue(stat.S_ISDIR(info.st_mode))
                    self.assertEqual(stat.S_IMODE(info.st_mode), 0o750)
                if staging == "tree":
                    self.assertEqual((DST_ROOT / "d" / "f").read_bytes(), b"copied all the same")
                    self.assertIn("done killall nginx status=1", Events.lines())
                    self.assertIn("done killall hostapd status=1", Events.lines())
                else:
                    self.assertEqual(os.listdir(DST_ROOT), [])


class MirrorTest(UpdaterTest):
    def test_tree_is_mirrored_byte_for_byte(self):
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
        for new_file in [b"/run.sh", b"/relative-link", b"/" + EVERY_NAME_BYTE]:
            self.assertEqual(after[new_file][1], 0o640, "new files get 0666 less the umask")
        self.assertNoStagedLeftovers()

    @needs_root
    def test_replaced_files_keep_mode_and_owner(self):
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
        self.assertEqual(after[b"/via-link"][:1] + after[b"/via-link"][4:5], ("link", b"real/target"))
        self.assertEqual(after[b"/real/target"][:5], ("file", 0o604, 0, 0, b"through the link"))
        self.assertNoStagedLeftovers()

    def test_paths_are_never_cut(self):
        # Over 1 KiB of relative path fits the system's limits and arrives
        # whole; a chain deeper than the system allows fails quietly past
        # that limit while the rest of the tree is still mirrored.
        long_dir = os.path.join(*["d" * 200 + str(i) for i in range(6)])
        write(SRC_ROOT / long_dir / "file", b"at the end of a long path")
        write(SRC_ROOT / "after", b"after the deep chain")
        levels = 20
        path_max = os.pathconf(DST_ROOT, "PC_PATH_MAX")
        self.assertGreater(len(str(SRC_ROOT)) + levels * (1 + len(chain_name(0))), path_max)
        fd = os.open(SRC_ROOT, os.O_RDONLY | os.O_DIRECTORY)
        for level in range(levels):
            os.mkdir(chain_name(level), dir_fd=fd)
            next_fd = os.open(chain_name(level), os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = next_fd
            leaf = os.open("leaf", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(leaf, b"level %d" % level)
            os.close(leaf)
        os.close(fd)

        self.update()

        self.assertEqual((DST_ROOT / long_dir / "file").read_bytes(), b"at the end of a long path")
        self.assertEqual((DST_ROOT / "after").read_bytes(), b"after the deep chain")
        # Every level whose leaf's path, staged and installed, fits in the
        # system's limit (counting its terminating NUL) is mirrored whole,
        # and nothing beyond.
        def fits(level):
            below = (level + 1) * (1 + len(chain_name(0))) + len("/leaf")
            return max(len(str(SRC_ROOT)), len(str(DST_ROOT))) + below < path_max
        fd = os.open(DST_ROOT, os.O_RDONLY | os.O_DIRECTORY)
        mirrored = 0
        for level in range(levels):
            try:
                next_fd = os.open(chain_name(level), os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            except FileNotFoundError:
                break
            os.close(fd)
            fd = next_fd
            try:
                leaf = os.open("leaf", os.O_RDONLY, dir_fd=fd)
            except FileNotFoundError:
                break
            self.assertEqual(os.read(leaf, 100), b"level %d" % level)
            os.close(leaf)
            mirrored += 1
        os.close(fd)
        self.assertEqual(mirrored, sum(1 for level in range(levels) if fits(level)))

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
        os.makedirs(SRC_ROOT)
        os.symlink("/nowhere/at/all", SRC_ROOT / "dangling")
        os.mkfifo(SRC_ROOT / "fifo")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(str(SRC_ROOT / "socket"))
        self.addCleanup(listener.close)
        os.makedirs(SANDBOX / "a-directory", exist_ok=True)
        os.symlink(SANDBOX / "a-directory", SRC_ROOT / "dir-link")
        kinds = ["dangling", "fifo", "socket", "dir-link"]
        if real_root():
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
    """One level of a chain of directories deeper than the system allows."""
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


class KilledMidCopyTest(UpdaterTest):
    def test_kill_in_mid_copy_keeps_previous_file(self):
        write(DST_ROOT / "huge", b"previous content", mode=0o640)
        before = snapshot(DST_ROOT)
        SRC_ROOT.mkdir()
        with open(SRC_ROOT / "huge", "wb") as f:
            f.truncate(1 << 30)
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
        self.assertEqual(snapshot(DST_ROOT), before, "nothing shows before the copy is whole")
        os.kill(pid, signal.SIGKILL)
        self.assertEqual(run.wait(), ("signal", signal.SIGKILL))
        self.assertEqual(snapshot(DST_ROOT), before)


class SignalTest(UpdaterTest):
    def pending(self, pid):
        status = proc_status(pid)
        return (int(status["SigPnd"], 16) | int(status["ShdPnd"], 16)) & ~(1 << (signal.SIGCHLD - 1))

    def signals_to_send(self):
        """The guarded signals this build can be sent among others; says
        which it leaves out."""
        if EMULATED_FAULT_SIGNALS:
            with self.subTest("SIGSEGV, SIGILL and SIGFPE sent among others"):
                self.skipTest(EMULATION_LIMITS["fault signals"])
        return [n for n in GUARDED_SIGNALS if n not in EMULATED_FAULT_SIGNALS]

    def test_guarded_signals_change_nothing_during_the_update(self):
        write(SRC_ROOT / "f", EVERY_BYTE)
        signals = self.signals_to_send()
        run = self.device.start(holds=["killall nginx", "killall hostapd"])
        run.wait_held("killall nginx")
        pid = run.detached_pid()
        for number in signals:
            os.kill(pid, number)
            wait_until(lambda: not self.pending(pid), what=f"{number!r} to be handled")
            self.assertTrue(alive(pid), f"{signal.Signals(number).name} ended the update")
        run.release("killall nginx")
        run.wait_held("killall hostapd")
        for number in signals:
            os.kill(pid, number)
        run.release("killall hostapd")
        self.assertFinished(run)
        self.assertCommandsInOrder()
        self.assertEqual((DST_ROOT / "f").read_bytes(), EVERY_BYTE)

    def test_signal_storm_during_a_large_copy(self):
        block = os.urandom(1 << 20)
        SRC_ROOT.mkdir()
        with open(SRC_ROOT / "large.bin", "wb") as f:
            for i in range(256):
                f.write(i.to_bytes(8, "big") + block[8:])
        for i in range(300):
            write(SRC_ROOT / "small" / f"{i:03d}", EVERY_BYTE[i % 256:] + bytes([i % 256]))
        signals = self.signals_to_send()
        run = self.device.start(holds=["killall hostapd", "reboot"])
        run.wait_held("killall hostapd")
        pid = run.detached_pid()
        sent = {"during copy": 0}
        stop = threading.Event()

        def storm():
            while not stop.is_set():
                # Only signals sent between hostapd's stop and the first
                # reboot command land during the copy.
                lines = Events.lines()
                copying = ("done killall hostapd status=0" in lines
                           and "run disown" not in lines)
                for number in signals:
                    os.kill(pid, number)
                    sent["during copy"] += copying

        thread = threading.Thread(target=storm)
        thread.start()
        run.release("killall hostapd")
        run.wait_held("reboot", timeout=120)
        stop.set()
        thread.join()
        self.assertTrue(alive(pid))
        self.assertGreater(sent["during copy"], 100, "the storm must overlap the copy")
        run.release("reboot")
        self.assertFinished(run)
        self.assertCommandsInOrder()
        self.assertEqual(kinds_and_bytes(snapshot(DST_ROOT)), mirror_of(SRC_ROOT))

    def test_guarded_signals_end_the_closing_phase_with_zero(self):
        # While a command runs, system() ignores SIGINT and blocks SIGCHLD,
        # so those two end the updater once that command is over.
        deferred = {signal.SIGINT, signal.SIGCHLD}
        for number in GUARDED_SIGNALS:
            with self.subTest(signal.Signals(number).name):
                self.fresh_device()
                run = self.device.start(holds=["disown#2"])
                run.wait_held("disown", occurrence=2)
                os.kill(run.detached_pid(), number)
                if number not in deferred:
                    self.assertEqual(run.wait(timeout=20), ("exit", 0))
                run.release("disown", occurrence=2)
                self.assertFinished(run)

    @unittest.skipUnless(FAULT_INJECT, NO_PRELOAD)
    def test_own_faults_take_the_default_action(self):
        for kind, number in [("segv", signal.SIGSEGV), ("fpe", signal.SIGFPE), ("ill", signal.SIGILL)]:
            with self.subTest(kind):
                self.fresh_device()
                run = self.device.start(env={
                    "LD_PRELOAD": FAULT_INJECT, "KESTRUNE_FAULT": kind,
                    "KESTRUNE_FAULT_AT": "killall hostapd"})
                self.assertEqual(run.started_status(), 0)
                self.assertEqual(run.wait(timeout=20), ("signal", number))
                self.assertNotIn("killall hostapd", Events.runs())


if __name__ == "__main__":
    unittest.main()
