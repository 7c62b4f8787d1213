"""One device inside the sandbox, for one run of the updater at a time.

A Device lays out what the updater meets on a board: the install tree on a
file system of its own, mounted read-only; a staging tree; a real nginx (its
master and workers, listening on loopback only) and a hostapd stand-in; and
the updater's commands routed through stand-ins that record them in the
event log. It refuses to work anywhere but inside scripts/sandbox.
"""

import os
import pathlib
import resource
import signal
import socket
import subprocess
import unittest

from .harness import COMMANDS as UPDATER_COMMANDS
from .harness import (COMMAND_PATH, HOLDS, REAL_PATH, REBOOT_ANSWER, SANDBOX,
                      UNRECORDED, Events, alive, hold_key, parent_of,
                      processes_named, real_root, require_sandbox, sh,
                      wait_until)

HERE = pathlib.Path(__file__).resolve().parent
SRC_ROOT = pathlib.Path("/tmp/build")
DST_ROOT = pathlib.Path("/opt/kestrune")
NGINX_PORT = 8080
SANITIZER_LOGS = os.environ.get("KESTRUNE_SANITIZER_LOGS", str(SANDBOX / "sanitizer"))
# The device build runs under user-mode emulation (qemu-arm): its processes
# are the emulator's, named after it, and /proc describes the emulator.
EMULATOR = os.environ.get("KESTRUNE_EMULATOR", "").split()
UPDATER_COMM = os.path.basename(EMULATOR[0])[:15] if EMULATOR else "kestrune-update"
# Under qemu-arm, a SIGSEGV, SIGILL or SIGFPE sent by kill while another
# signal is still on its way to the emulated program is taken for a fault of
# the emulator, which then dies of SIGSEGV; sent alone, each reaches the
# program. Tests that send them among other signals are skipped there.
EMULATION_LIMITS = {
    "fault signals": "under qemu-arm, a SIGSEGV, SIGILL or SIGFPE sent among other "
                     "signals kills the emulator; checked on the native build",
    "proc": "under qemu-arm, /proc/PID describes the emulator, which catches "
            "every signal; checked on the native build",
    "preload": "the board's build is static and runs under qemu-arm: no library "
               "can be preloaded into it; checked on the native build",
}

# The updater's command lines as the stand-ins record them: the word disown
# marks each "nohup reboot & disown" (the reboot it sends to the background
# is recorded as "nohup reboot", at a moment of its own).
COMMANDS = tuple("disown" if line.endswith(" & disown") else line for line in UPDATER_COMMANDS)


def updater_binary():
    path = os.environ.get("KESTRUNE_UPDATE")
    if not path:
        raise SystemExit("KESTRUNE_UPDATE must name the updater binary")
    return path


def is_mount_point(path):
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        return any(line.split()[4] == str(path) for line in f)


def read_only(path):
    return bool(os.statvfs(path).f_flag & os.ST_RDONLY)


def sanitizer_reports():
    """Sanitizer reports of updater runs, by file name."""
    return {name: pathlib.Path(SANITIZER_LOGS, name).read_text(errors="replace")
            for name in os.listdir(SANITIZER_LOGS)}


def hold_file(line, occurrence=None):
    return HOLDS / hold_key(line, occurrence)


class Run:
    """One start of the updater: the started process, then its detached one."""

    def __init__(self, started, output):
        self.started = started
        self._output = output
        self.detached = None

    def started_status(self, timeout=20.0):
        return self.started.wait(timeout)

    def output(self):
        """Everything the updater wrote to the stdout and stderr it was given."""
        self.started.wait(20)
        data = self._output.read()
        self._output.close()
        return data

    def close(self):
        self._output.close()

    @staticmethod
    def wait_held(line, occurrence=1, timeout=30.0):
        try:
            wait_until(lambda: any(l.startswith(f"held {line}#{occurrence} ")
                                   for l in Events.lines()),
                       timeout, f"the updater to reach {line!r} (run {occurrence})")
        except AssertionError as late:
            # What did happen is the first thing to know about a hold never reached.
            raise AssertionError("\n".join([str(late), "the event log:", *Events.lines()])) from None

    @staticmethod
    def release(line, occurrence=None):
        hold_file(line, occurrence).unlink()

    def detached_pid(self, timeout=20.0):
        """The detached process: named like the updater, forked by the
        started one (or orphaned to the sandbox's init once that ended), and
        not a child that system() has not turned into a shell yet."""
        if self.detached is None:
            def find():
                for pid in processes_named(UPDATER_COMM):
                    if pid != self.started.pid and parent_of(pid) in (self.started.pid, 1):
                        return pid
                for pid, _, _, _ in Events.ended(UPDATER_COMM):
                    if pid != self.started.pid:
                        return pid
                return None
            self.detached = wait_until(find, timeout, "the detached process")
        return self.detached

    def ending(self, timeout=120.0):
        """(how, value, seconds since the epoch) of the detached process's
        end, once init has reaped it; how is "exit" or "signal"."""
        pid = self.detached_pid()

        def ended():
            for found, how, value, stamp in Events.ended(UPDATER_COMM):
                if found == pid:
                    return (how, value, stamp)
            return None
        return wait_until(ended, timeout, "the detached process to end")

    def wait(self, timeout=120.0):
        """How the detached process ended: ("exit", status) or ("signal", n)."""
        return self.ending(timeout)[:2]


class Device:
    """A device with an install tree, a staging root and running services.

    reset() is the one way from one run to the next: it ends what the device
    started, and lays the device out again, as new or keeping what is asked.
    """

    def __init__(self, **layout):
        require_sandbox()
        os.makedirs(SANITIZER_LOGS, exist_ok=True)
        self._children = []
        self._runs = []
        self.nginx_pids = []
        self.hostapd = None
        self.reset(**layout)

    # Lay-out -----------------------------------------------------------

    def reset(self, install="mount", install_size=None, services=True,
              keep_staging=False, keep_install=False):
        """Ends everything this device started and lays it out again: the
        install tree on a file system of its own ("mount": a tmpfs, of
        install_size where one is given; "ext4": an ext4 image of
        install_size, 64 MiB by default, on a loop device, which needs the
        machine's root), a plain directory ("dir") or nothing ("none"); the
        staging tree removed; the services started. keep_staging and
        keep_install leave those trees as they are."""
        self._end_processes()
        for hold in HOLDS.iterdir():
            hold.unlink()
        Events.clear()
        if not keep_staging:
            self._remove(SRC_ROOT)
        if not keep_install:
            self._remove(DST_ROOT)
            if install == "mount":
                DST_ROOT.mkdir()
                sh("mount", *self.install_file_system(install_size), "kestrune-install",
                   str(DST_ROOT))
            elif install == "ext4":
                if not real_root():
                    raise unittest.SkipTest("an ext4 install tree on a loop device needs the "
                                            "machine's root")
                image = SANDBOX / "install.img"
                image.unlink(missing_ok=True)
                with open(image, "wb") as disk:
                    disk.truncate(install_size or 64 << 20)
                sh("mke2fs", "-q", "-F", "-t", "ext4", "-E", "root_owner=0:0", str(image))
                DST_ROOT.mkdir()
                sh("mount", "-o", "loop", str(image), str(DST_ROOT))
            elif install == "dir":
                DST_ROOT.mkdir()
        if services:
            self.start_nginx()
            self.start_hostapd()

    def close(self):
        """Ends what this device started, by process id only, and removes
        both trees."""
        self._end_processes()
        for hold in HOLDS.iterdir():
            hold.unlink()
        self._remove(DST_ROOT)
        self._remove(SRC_ROOT)

    def _end_processes(self):
        pids = [run.detached for run in self._runs if run.detached] + self.nginx_pids
        for pid in pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        # A new nginx can listen only once the old one has let go of its port.
        wait_until(lambda: not any(alive(pid) for pid in pids), what="what the device ran to end")
        for run in self._runs:
            run.close()
        for child in self._children:
            if child.poll() is None:
                child.kill()
            child.wait()
        self._children, self._runs, self.nginx_pids = [], [], []

    @staticmethod
    def _remove(root):
        while is_mount_point(root):
            sh("umount", "-l", str(root))
        if os.path.lexists(root):
            subprocess.run(["rm", "-rf", "--one-file-system", str(root)], check=True)

    @staticmethod
    def install_file_system(size):
        """mount options for the install tree's own file system. Inside a user
        namespace, mount cannot remount a tmpfs (it hands the kernel the
        owner options it reads back, which do not map there), so the tree is
        a ramfs, which has no size to fill."""
        if real_root():
            return ["-t", "tmpfs", "-o", "mode=0755" + (f",size={size}" if size else "")]
        if size:
            raise unittest.SkipTest("a small install file system that fills up "
                                    "needs the machine's root")
        return ["-t", "ramfs", "-o", "mode=0755"]

    def start_nginx(self):
        """A real nginx, master and workers, answering on loopback."""
        root = SANDBOX / "nginx"
        root.mkdir(exist_ok=True)
        # Inside a user namespace nginx cannot change user for its workers,
        # so it runs as a single process there.
        workers = 2 if real_root() else 0
        processes = (f"user nobody nogroup;\nmaster_process on;\nworker_processes {workers};\n"
                     if workers else "user root root;\nmaster_process off;\n")
        (root / "nginx.conf").write_text(
            processes +
            f"pid {root}/nginx.pid;\n"
            f"error_log {root}/error.log;\n"
            "events { worker_connections 64; }\n"
            "http {\n  access_log off;\n"
            + "".join(f"  {kind}_temp_path {root}/{kind};\n"
                      for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
            + f"  server {{ listen 127.0.0.1:{NGINX_PORT}; "
              "location / { return 200 \"kestrune sandbox\\n\"; } }\n}\n")
        sh("nginx", "-e", str(root / "error.log"), "-p", str(root), "-c", str(root / "nginx.conf"))
        wait_until(self.nginx_answers, what="nginx to answer")

        # The master and every worker, so that each can be ended by its id.
        def all_started():
            pids = processes_named("nginx")
            return pids if len(pids) == 1 + workers else None
        self.nginx_pids = wait_until(all_started, what="nginx's workers to start")

    @staticmethod
    def nginx_answers():
        try:
            with socket.create_connection(("127.0.0.1", NGINX_PORT), timeout=2) as conn:
                conn.sendall(b"GET / HTTP/1.0\r\n\r\n")
                return b"200 OK" in conn.recv(4096)
        except OSError:
            return False

    def start_hostapd(self):
        self.hostapd = subprocess.Popen([str(HERE / "hostapd")], stdin=subprocess.DEVNULL)
        self._children.append(self.hostapd)
        wait_until(lambda: any(l.startswith(f"hostapd running pid={self.hostapd.pid}")
                               for l in Events.lines()), what="hostapd to start")

    # Running -----------------------------------------------------------

    def start(self, holds=(), args=(), env=None, umask=0o022, stdin=None,
              nofile=None, fsize=None, pass_fds=(), program=None, record=True, ignored=()):
        """Starts the updater the way its caller on the board would, or
        another program given as argv in its place. nofile is the open-file
        limit it inherits (a number, or the soft and the hard limit), fsize
        its soft file-size limit in bytes, ignored the signals it starts with
        ignored. Without record, commands
        run the machine's own killall and mount directly, unrecorded and
        never held (the reboot stand-in stays). The updater gives its
        commands an environment of its own, so the stand-ins sit where
        that finds them (testbed/sandbox/enter), not in the PATH given here."""
        if is_mount_point(DST_ROOT):
            sh("mount", "-o", "remount,ro", str(DST_ROOT))
            assert read_only(DST_ROOT), "the install tree should start read-only"
        for hold in holds:
            line, _, occurrence = hold.partition("#")
            hold_file(line, occurrence or None).touch()
        # The stand-ins take the sandbox's variables from their wrappers
        # (testbed/sandbox/enter): the updater hands its commands none of its
        # own environment.
        unrecorded = SANDBOX / UNRECORDED
        if record:
            unrecorded.unlink(missing_ok=True)
        else:
            unrecorded.touch()
        environment = {
            "PATH": REAL_PATH,
            "HOME": "/root",
            # The detached updater has no stderr: a sanitized build reports
            # there instead, and accepts a library preloaded before it.
            "ASAN_OPTIONS": f"log_path={SANITIZER_LOGS}/asan:verify_asan_link_order=0",
            "UBSAN_OPTIONS": f"log_path={SANITIZER_LOGS}/ubsan",
            **(env or {}),
        }
        self.confirm_reboot_standin()

        def prepare():
            os.umask(umask)
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE,
                                   nofile if isinstance(nofile, tuple) else (nofile, nofile))
            if fsize is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, resource.RLIM_INFINITY))
            for fd in pass_fds:
                os.set_inheritable(fd, True)
            for number in ignored:
                signal.signal(number, signal.SIG_IGN)

        read_end, write_end = os.pipe()
        started = subprocess.Popen(
            program or [*EMULATOR, updater_binary(), *args],
            stdin=stdin if stdin is not None else subprocess.DEVNULL,
            stdout=write_end, stderr=write_end, env=environment,
            preexec_fn=prepare, pass_fds=pass_fds, cwd="/")
        os.close(write_end)
        self._children.append(started)
        run = Run(started, os.fdopen(read_end, "rb"))
        self._runs.append(run)
        return run

    @staticmethod
    def confirm_reboot_standin():
        """The reboot the updater's commands reach, with the environment it
        gives them, must be the stand-in."""
        answer = subprocess.run(
            ["/bin/sh", "-c", "reboot"], capture_output=True, text=True,
            env={"PATH": COMMAND_PATH, "KESTRUNE_SANDBOX_PROBE": "1"}).stdout.strip()
        assert answer == REBOOT_ANSWER, f"reboot said {answer!r}"
