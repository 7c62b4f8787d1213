#!/usr/bin/env python3
"""Runs one real update inside the sandbox and shows what happened.

    try_update.py [--as-is] [--version V] [STAGING_DIR [INSTALL_DIR]]

STAGING_DIR is bound read-only over the staging root (scripts/try-update
lays the user's tree out there as make-swu does, but with --as-is); without
it the sample release is staged as make-swu lays it out. INSTALL_DIR, when
given, is copied into the install tree first, as the software already on
the device; without it the sample install tree is used (or an empty one,
with a STAGING_DIR of your own). After the update, the device's own check
(kestrune-check) compares the install tree with the staged release's
manifest; the exit status is 0 only when the release arrived whole.
scripts/try-update checks the arguments and starts this in the sandbox.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys

from testbed.sandbox.device import DST_ROOT, SRC_ROOT, Device
from testbed.sandbox.harness import SANDBOX, Events, real_root, sh, wait_until
from testbed.sandbox.trees import sample_installed, sample_release, snapshot, staged_entries
from testbed.release import MANIFEST, check, make_manifest
from update_report import changes, contents, show_changes, why_not_whole

MAKE_SWU = pathlib.Path(__file__).resolve().parent / "make-swu"


class Refused(Exception):
    """A bad input, said in one line."""


def bind_staging(path):
    os.makedirs(SRC_ROOT)
    sh("mount", "--bind", path, str(SRC_ROOT))
    sh("mount", "-o", "remount,bind,ro", str(SRC_ROOT))


def copy_installed(path):
    result = subprocess.run(["cp", "-a", f"{path}/.", str(DST_ROOT)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        if not real_root() and "preserv" in result.stderr:
            raise Refused(f"{path} holds files of other owners, which the sandbox cannot keep "
                          "without root: run try-update as root, or give a tree of your own")
        raise Refused(f"{path} could not be copied in: {result.stderr.strip().splitlines()[-1]}")


def unfinished():
    """The command lines started but not yet done, as the stand-ins
    recorded them."""
    running = {}
    for line in Events.lines():
        if line.startswith("run "):
            running[line[4:]] = running.get(line[4:], 0) + 1
        elif line.startswith("done "):
            command = line[5:].rsplit(" status=", 1)[0]
            running[command] = running.get(command, 0) - 1
    return [command for command, count in running.items() if count > 0]


def stage_sample():
    """The sample release, staged as make-swu lays a tree out."""
    sample = SANDBOX / "sample-release"
    shutil.rmtree(sample, ignore_errors=True)
    sample_release(sample)
    result = subprocess.run([str(MAKE_SWU), "stage", "--version", "sample", str(sample),
                             str(SRC_ROOT)], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise Refused(f"the sample could not be staged: {result.stderr.strip()}")


def main(argv):
    parser = argparse.ArgumentParser(prog="try_update.py")
    parser.add_argument("--as-is", action="store_true")
    parser.add_argument("--version")
    parser.add_argument("trees", nargs="*")
    args = parser.parse_args(argv[1:])
    staging = args.trees[0] if args.trees else None
    install = args.trees[1] if len(args.trees) > 1 else None
    version = args.version or "sample"
    if shutil.which("nginx") is None:
        raise Refused("nginx is missing (apt-get install nginx-light)")
    device = Device()
    try:
        if staging:
            bind_staging(staging)
        else:
            stage_sample()
        if install:
            copy_installed(install)
        elif not staging:
            sample_installed(DST_ROOT)
        before = contents(snapshot(DST_ROOT))
        staged = list(staged_entries(SRC_ROOT))
        carried = SRC_ROOT / MANIFEST
        manifest, unlisted = ((carried, None) if carried.is_dir() else
                              make_manifest(version, SRC_ROOT, SANDBOX / "release-manifest"))

        how_staged = ("as it is: its own owners and modes" if args.as_is else
                      "as make-swu lays it out: root's files, writable by their owner alone, "
                      "with its manifest")
        print(f"staging tree {SRC_ROOT} ({args.trees[0] if staging else 'sample'}, "
              f"{how_staged}): {len(staged)} entries")
        print(f"install tree {DST_ROOT}: {len(before)} entries, mounted read-only")
        nginx = ("nginx (master and workers)" if real_root() else
                 "nginx (one process: without root it cannot start workers)")
        print(f"running: {nginx} and a hostapd stand-in; reboot is a stand-in too")
        if not real_root():
            print("without root, the sandbox maps you to root in a user namespace: the\n"
                  "updater's own user is you, so it trusts and installs a tree you own, and\n"
                  "takes one of root's for uid 65534's (run as root to try a device's tree)")
        print()

        run = device.start()
        caller = run.started_status()
        how = run.wait(timeout=3600)
        printed = run.output()
        # The background reboots end in their own time.
        try:
            wait_until(lambda: not unfinished(), 10, "the background commands")
        except AssertionError:
            pass
        still = unfinished()

        print("commands, in the order they ran:")
        # The stand-ins write their lines as they go; the background reboot
        # may write its line after a later one's.
        commands = sorted(((stamp, text) for stamp, text in Events.entries()
                           if text.startswith(("run ", "done "))), key=lambda entry: entry[0])
        for stamp, text in commands:
            print(f"  +{stamp - commands[0][0]:8.3f}s  {text}")
        for command in still:
            print(f"  (still running when the report was made: {command})")
        print('  ("disown" is the last word of "nohup reboot & disown": the shell has no\n'
              '   such builtin and runs it as a command, which is not found (status\n'
              '   127); "nohup reboot" is the reboot that line sends to the background)')
        print(f"\nthe caller got status {caller} at once; the detached process "
              f"{run.detached_pid()} ended with {how[0]} {how[1]}")
        print(f"printed by the updater: {len(printed)} bytes")
        print(f"nginx: {'still answering' if device.nginx_answers() else 'stopped'}; "
              f"hostapd: {'stopped' if device.hostapd.poll() is not None else 'still running'}\n")

        found = changes(before, contents(snapshot(DST_ROOT)), SRC_ROOT)
        print(f"what the install tree {DST_ROOT} got:")
        show_changes(found)
        print("\nthe device's own check after the update (kestrune-check, against the "
              "staged release's manifest):")
        if manifest is None:
            whole, verdict = False, [f"no manifest could be made: {unlisted}"]
        else:
            status, verdict = check(DST_ROOT, manifest)
            whole = status == 0
        for line in verdict:
            print(f"  {line}")
        if how == ("exit", 0) and caller == 0 and whole and not found["FAILED"]:
            return 0
        why = (why_not_whole(found, verdict) if how == ("exit", 0) and caller == 0 else
               f"the updater did not end as it should (caller {caller}, detached {how})")
        print(f"try-update: release {version} did not arrive whole: {why}", file=sys.stderr)
        return 1
    finally:
        device.close()


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Refused as refused:
        print(f"try-update: {refused}", file=sys.stderr)
        sys.exit(2)
