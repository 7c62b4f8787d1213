"""The command sequence: the five commands in order around the services,
whatever is missing on the device."""

import os
import pathlib
import re
import stat

from testbed.sandbox.device import (COMMANDS, DST_ROOT, EMULATOR, SANITIZER_LOGS, SRC_ROOT,
                                    read_only, updater_binary)
from testbed.sandbox.harness import (COMMAND_PATH, GUARDED_SIGNALS, REAL_PATH, SANDBOX, Events, alive,
                                     processes_named, wait_until)
from testbed.sandbox.trees import EVERY_BYTE, kinds_and_bytes, snapshot, write

from .base import FAULT_INJECT, UpdaterTest, needs_preload


def stage(staged):
    """Lays out the staging root: None for nothing at all, bytes for a file
    in its place, or a dict of relative paths and contents for a tree."""
    if isinstance(staged, bytes):
        write(SRC_ROOT, staged)
    elif staged is not None:
        SRC_ROOT.mkdir()
        for relative, content in staged.items():
            write(SRC_ROOT / relative, content)


# (case, device layout, what is staged, the install tree afterwards, mode of
# the install root afterwards, status of both killall commands). Every case
# runs with a umask of 027, so a root the updater makes gets 0750.
MISSING_CASES = [
    ("no staging tree, no install root", {"install": "none"}, None, {}, 0o750, 0),
    ("empty staging tree", {}, {}, {}, 0o755, 0),
    ("staging root is a file", {}, b"not a directory", {}, 0o755, 0),
    ("no nginx or hostapd running", {"services": False},
     {"d/f": b"copied all the same"},
     {b"/d": ("dir", None), b"/d/f": ("file", b"copied all the same")}, 0o755, 1),
]


# Look-alikes of what the updater's command lines call, and of the shell.
LOOK_ALIKES = ("killall", "mount", "nohup", "reboot", "disown", "sh")


def hostile_environment(marks):
    """What a caller could hand the updater to choose what its commands run
    as root: a PATH with look-alikes first, and the start-up files a shell
    reads (ENV for sh, BASH_ENV for bash). Each leaves a line in marks."""
    look_alikes = SANDBOX / "look-alikes"
    for name in LOOK_ALIKES:
        write(look_alikes / name, f'#!/bin/sh\necho "{name} $*" >>{marks}\n'.encode(), mode=0o755)
    startup = SANDBOX / "startup.sh"
    write(startup, f'echo "start-up file read by $0" >>{marks}\n'.encode())
    return {"PATH": f"{look_alikes}:{REAL_PATH}", "ENV": str(startup), "BASH_ENV": str(startup)}


# The calls that write to the file system, as strace names them: those
# naming a path, and those acting on a descriptor (reported as the path it
# is open on). An open writes when its flags say it may.
TRACED = ("open,openat,creat,mkdir,mkdirat,rename,renameat,renameat2,link,linkat,unlink,"
          "unlinkat,rmdir,symlink,symlinkat,truncate,ftruncate,chmod,fchmod,fchmodat,chown,"
          "fchown,fchownat,lchown,utimensat,setxattr,lsetxattr,fsetxattr,removexattr,"
          "lremovexattr,fremovexattr,fallocate,execve")
WRITING_FLAGS = ("O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_TMPFILE", "O_APPEND")
TOKEN = re.compile(r'\d+<(?:[^>]*)>(?:\(deleted\))?|AT_FDCWD<[^>]*>|"(?:[^"\\]|\\.)*"|[^,]+')


def written_paths(log, program):
    """Every path the process running program (and what it forked, but not
    what those ran) wrote to or tried to, from strace -f -y's log."""
    lines = [re.match(r"(\d+)\s+(\w+)\((.*)", line) for line in log.read_text().splitlines()]
    calls = [(int(m.group(1)), m.group(2), m.group(3)) for m in lines if m]
    others = {pid for pid, name, args in calls
              if name == "execve" and not args.startswith(f'"{program}"')}
    written = []
    for pid, name, args in calls:
        if pid in others or name == "execve":
            continue
        tokens = [token.strip() for token in TOKEN.findall(args)]
        if name in ("open", "openat", "creat") and not (
                name == "creat" or any(flag in args for flag in WRITING_FLAGS)):
            continue
        paths, directory = [], None
        for token in tokens:
            where = re.match(r"(?:\d+|AT_FDCWD)<([^>]*)>", token)
            if where:
                directory = where.group(1)
                if name.startswith("f") and name not in ("fchmodat", "fchownat"):
                    paths.append(directory)
            elif token.startswith('"'):
                path = token[1:-1]
                paths.append(os.path.join(directory or "/", path) if path else directory)
                directory = None
        if name in ("symlink", "symlinkat", "link", "linkat"):
            paths = paths[-1:]
        written += [os.path.normpath(path) for path in paths if path]
    return written


def read_marks(marks):
    return marks.read_text().splitlines() if marks.exists() else []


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
        for name, layout, staged, installed, root_mode, killall_status in MISSING_CASES:
            with self.subTest(name):
                self.fresh_device(**layout)
                stage(staged)
                self.update(umask=0o027)
                self.assertCommandsInOrder()
                info = os.stat(DST_ROOT)
                self.assertTrue(stat.S_ISDIR(info.st_mode))
                self.assertEqual(stat.S_IMODE(info.st_mode), root_mode)
                self.assertEqual(kinds_and_bytes(snapshot(DST_ROOT)), installed)
                for service in ("nginx", "hostapd"):
                    self.assertIn(f"done killall {service} status={killall_status}",
                                  Events.lines())

    def test_callers_environment_chooses_no_command(self):
        # The commands run with the updater's own search path and nothing of
        # its caller's: the real ones run, in order, and the remount lets the
        # tree in.
        marks = SANDBOX / "marks"
        write(SRC_ROOT / "app.bin", EVERY_BYTE)

        self.update(env=hostile_environment(marks))

        self.assertEqual(read_marks(marks), [], "something of the caller's ran")
        self.assertCommandsInOrder()
        self.assertEqual((DST_ROOT / "app.bin").read_bytes(), EVERY_BYTE)
        self.assertFalse(self.device.nginx_answers())
        self.assertEqual(self.device.hostapd.wait(10), 0)

    def test_commands_start_with_nothing_of_the_callers(self):
        # A caller with every guarded signal ignored, descriptors open, an
        # IFS, ENV and a PATH of its own: each command the updater runs starts
        # with standard output and error closed and nothing open but
        # standard input, none of the ten ignored, and the updater's PATH for
        # its whole environment.
        write(SRC_ROOT / "app.bin", EVERY_BYTE)
        extra = os.open("/dev/null", os.O_RDONLY)
        try:
            self.update(env={"IFS": "/", "ENV": "/dev/null", "LANG": "C.UTF-8",
                             "PATH": f"/nowhere:{REAL_PATH}"},
                        ignored=GUARDED_SIGNALS, pass_fds=(extra,))
        finally:
            os.close(extra)
        self.assertCommandsInOrder()
        lines = [line for line in COMMANDS if line != "disown"] + ["disown", "disown"]
        for line in dict.fromkeys(lines):
            for occurrence in range(1, lines.count(line) + 1):
                with self.subTest(line=line, occurrence=occurrence):
                    began = Events.started(line, occurrence)
                    self.assertEqual(set(began["fds"]) - {0}, set(), began["fds"])
                    self.assertEqual(began["ignored"] & set(GUARDED_SIGNALS), set())
                    own = {name: value for name, value in began["environment"].items()
                           if not name.startswith("KESTRUNE_SANDBOX")}
                    # The shell exports the working directory: the updater's, /.
                    self.assertEqual(own.pop("PWD", "/"), "/")
                    self.assertEqual(own, {"PATH": COMMAND_PATH})

    def test_nothing_is_written_outside_the_install_tree(self):
        # The updater keeps no log: traced through a whole run (strace -f,
        # the commands it runs left out), every file it creates, opens to
        # write, names, removes or changes lies in the install tree, its
        # hidden areas among it.
        write(SRC_ROOT / "app.bin", EVERY_BYTE)
        write(SRC_ROOT / "www" / "index.html", b"2.0")
        write(DST_ROOT / "www" / "index.html", b"1.0")
        write(DST_ROOT / "old.log", b"the device's own")
        log = SANDBOX / "trace"
        program = os.path.realpath(updater_binary())
        self.update(program=["strace", "-f", "-qq", "-y", "-e", "signal=none", "-o", str(log), "-e",
                             f"trace={TRACED}", *EMULATOR, program])
        self.assertCommandsInOrder()
        written = written_paths(log, EMULATOR[0] if EMULATOR else program)
        install = os.path.realpath(DST_ROOT)
        self.assertIn(os.path.join(install, "app.bin"), written, "the trace saw the copy")
        # A sanitized build's runtime makes its log directory, trying each
        # of its parents first: those are the sanitizer's, not the updater's.
        logs = os.path.normpath(SANITIZER_LOGS)
        sanitizer = {logs, *map(str, pathlib.Path(logs).parents)}
        self.assertEqual([path for path in written
                          if path != install and not path.startswith(install + "/")
                          and path not in sanitizer and not path.startswith(logs + "/")], [])

    @needs_preload
    def test_callers_preload_reaches_no_command(self):
        # A library the caller preloads is loaded into the updater alone
        # (it reads no variable of it), never into the shell or a command.
        marks = SANDBOX / "marks"
        write(SRC_ROOT / "app.bin", EVERY_BYTE)

        self.update(env={"LD_PRELOAD": FAULT_INJECT, "KESTRUNE_PRELOAD_MARKS": str(marks)})

        self.assertEqual(set(read_marks(marks)), {os.path.realpath(updater_binary())})
        self.assertCommandsInOrder()
        self.assertEqual((DST_ROOT / "app.bin").read_bytes(), EVERY_BYTE)
