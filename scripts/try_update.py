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
from sandbox.trees import sample_installed, sample_release, snapshot, staged_entries  # noqa: E402
from update_report import changes, contents, show_changes  # noqa: E402


def bind_staging(path):
    os.makedirs(SRC_ROOT)
    sh("mount", "--bind", path, str(SRC_ROOT))
    sh("mount", "-o", "remount,bind,ro", str(SRC_ROOT))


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
            sample_release(SRC_ROOT)
        if install:
            subprocess.run(["cp", "-a", f"{install}/.", str(DST_ROOT)], check=True)
        elif not staging:
            sample_installed(DST_ROOT)
        before = contents(snapshot(DST_ROOT))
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

        found = changes(before, contents(snapshot(DST_ROOT)), SRC_ROOT)
        print(f"what the install tree {DST_ROOT} got:")
        show_changes(found)
        return 0 if how == ("exit", 0) and caller == 0 and not found["FAILED"] else 1
    finally:
        device.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
