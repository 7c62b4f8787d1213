#!/usr/bin/env python3
"""Runs one real update inside the sandbox and shows what happened.

    try_update.py [STAGING_DIR [INSTALL_DIR]]

STAGING_DIR is bound read-only over the staging root; without it a small
sample tree is staged. INSTALL_DIR, when given, is copied into the install
tree first, as the software already on the device; without it the sample
install tree is used (or an empty one, with a STAGING_DIR of your own).
"""

import os
import shutil
import subprocess
import sys

# The harness lives in the test tree.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from sandbox.device import DST_ROOT, SRC_ROOT, Device  # noqa: E402
from sandbox.harness import Events, sh  # noqa: E402
from sandbox.trees import mirror_of, not_mirrored, snapshot, staged_entries, write  # noqa: E402

SHOWN_PER_KIND = 15


def stage_sample():
    write(SRC_ROOT / "bin" / "kestrune-app", b"#!/bin/sh\necho app 2.0\n", mode=0o755)
    write(SRC_ROOT / "etc" / "kestrune.conf", b"version = 2.0\nport = 8080\n")
    write(SRC_ROOT / "www" / "index.html", b"<h1>kestrune 2.0</h1>\n")
    write(SRC_ROOT / ".version", b"2.0\n")
    os.makedirs(SRC_ROOT / "var" / "cache")
    os.symlink("etc/kestrune.conf", SRC_ROOT / "current.conf")
    os.symlink("/nowhere", SRC_ROOT / "dangling-link")
    os.mkfifo(SRC_ROOT / "control.fifo")


def install_sample():
    write(DST_ROOT / "bin" / "kestrune-app", b"#!/bin/sh\necho app 1.0\n", mode=0o755)
    write(DST_ROOT / "etc" / "kestrune.conf", b"version = 1.0\n", mode=0o640)
    write(DST_ROOT / "data" / "settings.db", b"the user's own settings\n", mode=0o600)


def bind_staging(path):
    os.makedirs(SRC_ROOT)
    sh("mount", "--bind", path, str(SRC_ROOT))
    sh("mount", "-o", "remount,bind,ro", str(SRC_ROOT))


def show(title, paths):
    print(f"  {title:<9}{len(paths):>6}")
    for path in sorted(paths)[:SHOWN_PER_KIND]:
        print(f"             {os.fsdecode(path)[1:]!r}"[:110])
    if len(paths) > SHOWN_PER_KIND:
        print(f"             ... and {len(paths) - SHOWN_PER_KIND} more")


def main(argv):
    staging = argv[1] if len(argv) > 1 else None
    install = argv[2] if len(argv) > 2 else None
    if shutil.which("nginx") is None:
        sys.exit("try-update: nginx is missing (apt-get install nginx-light)")
    device = Device()
    try:
        if staging:
            bind_staging(staging)
        else:
            stage_sample()
        if install:
            subprocess.run(["cp", "-a", f"{install}/.", str(DST_ROOT)], check=True)
        elif not staging:
            install_sample()
        before = snapshot(DST_ROOT)
        expected = mirror_of(SRC_ROOT)
        staged = list(staged_entries(SRC_ROOT))

        print(f"staging tree {SRC_ROOT} ({staging or 'sample'}): {len(staged)} entries")
        print(f"install tree {DST_ROOT}: {len(before)} entries, mounted read-only")
        print("running: nginx (master and workers) and a hostapd stand-in\n")

        run = device.start()
        caller = run.started_status()
        how = run.wait(timeout=3600)
        printed = run.output()

        print("commands, in the order they ran:")
        commands = [(stamp, text) for stamp, text in Events.entries()
                    if text.startswith(("run ", "done "))]
        for stamp, text in commands:
            print(f"  +{stamp - commands[0][0]:8.3f}s  {text}")
        print('  ("disown" is the last word of "nohup reboot & disown": the shell has no\n'
              '   such builtin and runs it as a command; "nohup reboot" is the reboot\n'
              '   that line sends to the background)')
        print(f"\nthe caller got status {caller} at once; the detached process "
              f"{run.detached_pid()} ended with {how[0]} {how[1]}")
        print(f"printed by the updater: {len(printed)} bytes")
        print(f"nginx still answering: {device.nginx_answers()}; "
              f"hostapd stand-in ended: {device.hostapd.poll() is not None}\n")

        after = snapshot(DST_ROOT)
        failed = set(not_mirrored(SRC_ROOT, DST_ROOT))
        copied = {p for p, (kind, _) in expected.items() if kind == "file"} - failed
        gained = {p for p in copied if p not in before}
        replaced = {p for p in copied if p in before}
        new_dirs = {p for p, (kind, _) in expected.items() if kind == "dir" and p not in before}
        kept = {p for p in before if p not in expected and after.get(p) == before[p]}
        skipped = {relative for relative, kind, _ in staged if kind is None}
        print(f"what the install tree {DST_ROOT} got:")
        show("gained", gained)
        show("replaced", replaced)
        show("new dirs", new_dirs)
        show("kept", kept)
        show("skipped", skipped)
        if failed:
            show("FAILED", failed)
        print("  (skipped: staged entries that are not regular files nor links"
              " to one, such as FIFOs, sockets, devices and dangling links)")
        return 0 if how == ("exit", 0) and caller == 0 and not failed else 1
    finally:
        device.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
