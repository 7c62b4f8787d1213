"""The command sequence: the five commands in order around the services,
whatever is missing on the device."""

import os
import stat

from testbed.sandbox.device import DST_ROOT, SRC_ROOT, read_only, updater_binary
from testbed.sandbox.harness import REAL_PATH, SANDBOX, Events, alive, processes_named, wait_until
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
