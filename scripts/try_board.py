#!/usr/bin/env python3
"""Runs one real update on the emulated board and shows what happened.

    try_board.py [--quiet] BOARD_DIR [STAGING_DIR [INSTALL_DIR]]

The board (tests/board) is a separate machine under qemu-system-arm, with
the image in BOARD_DIR: the updater runs there for real and reboots it.
STAGING_DIR is placed at the board's /tmp/build and INSTALL_DIR on its
install disk (ext4), as the software already on the device; without them,
a small sample of each. Shows the commands in the order they ran, how the
caller ended and the reboot, what the install tree gained, replaced, kept
and skipped, and what the device shows after its reboot: the page nginx
serves, hostapd's access point, and how long the services were down.
"""

import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from board.board import RESTARTED, Board, installed_tree, make_disk  # noqa: E402
from sandbox.trees import sample_installed, sample_release, snapshot, staged_entries  # noqa: E402
from update_report import changes, contents, show_changes  # noqa: E402


def board_contents(results):
    """contents() of the install tree as the board's manifest describes it."""
    return {os.fsencode("/" + path): (kind, body if kind == "file" else None)
            for path, (kind, _mode, _uid, _gid, body) in installed_tree(results).items()}


def served(sha256, staged_page):
    """What a page nginx served was, in words."""
    if sha256 == "none":
        return "no page (there is no www/index.html)"
    known = " (the staged www/index.html)" if sha256 == staged_page else ""
    return f"a page with SHA-256 {sha256[:16]}...{known}"


def main(argv):
    quiet = "--quiet" in argv[1:2]
    if quiet:
        argv = argv[:1] + argv[2:]
    if len(argv) not in (2, 3, 4):
        print(__doc__, file=sys.stderr)
        return 2

    def say(text):
        if not quiet:
            print(f"try-update: {text}", file=sys.stderr, flush=True)

    work = pathlib.Path(argv[1]).parent / "board-try"
    shutil.rmtree(work, ignore_errors=True)
    board = Board(work, argv[1])
    staging, installed = work / "staging", work / "installed"
    if len(argv) > 2:
        subprocess.run(["cp", "-a", f"{argv[2]}/.", str(staging)], check=True)
    else:
        sample_release(staging)
    installed.mkdir()
    if len(argv) > 3:
        subprocess.run(["cp", "-a", f"{argv[3]}/.", str(installed)], check=True)
    elif len(argv) == 2:
        sample_installed(installed)
    before = contents(snapshot(installed))
    say("making the install disk (ext4)")
    disk = make_disk(work / "install.img", "ext4", installed, size=max(
        64 << 20, 2 * sum(p.stat().st_size for p in staging.rglob("*") if p.is_file())))
    print(f"staging tree /tmp/build ({argv[2] if len(argv) > 2 else 'sample'}): "
          f"{len(list(staged_entries(staging)))} entries")
    print(f"install tree /opt/kestrune: {len(before)} entries, ext4, mounted read-only")

    say("booting the board (qemu-system-arm, a Cortex-A15)")
    boot = board.boot("update", {"install": disk}, staging=staging)
    try:
        booted = boot.report(r"booted")
        print(f"board: Linux {booted['kernel']} on an emulated Cortex-A15, booted in "
              f"{booted['stamp'] - boot.started:.1f} s")
        serving = boot.report(r"nginx serves")
        boot.report(r"hostapd AP-ENABLED")
        print("running: nginx (serving /opt/kestrune/www), hostapd (access point "
              "kestrune-board on a simulated radio)\n")
        caller = boot.report(r"caller status")
        say("updating, then waiting for the reboot")
        boot.wait_restarted(3600)
    finally:
        boot.close()
    reports = boot.reports()
    print("commands, in the order they ran (the board's own killall, mount and reboot):")
    first = None
    for stamp, text in reports:
        if text.startswith(("run ", "done ", "nginx ended", "hostapd ended")):
            first = first or stamp
            shown = re.sub(r" pid=\d+| t=[0-9.]+|#\d+(?= |$)", "", text)
            print(f"  +{stamp - first:8.3f}s  {shown}")
    print("  (busybox's shell has no disown: the line \"nohup reboot & disown\" ends\n"
          "   with status 127, not found, after it has started nohup reboot in the\n"
          "   background)")
    print(f"\nthe caller got status {caller['status']} at once; the board then rebooted "
          f"(its kernel said {RESTARTED!r})")
    ended = next((stamp for stamp, text in reports if text.startswith("nginx ended")), None)

    say("booting the updated board to see what it runs")
    serves, access_point, results = board.check(disk)
    page = staging / "www" / "index.html"
    new_page = hashlib.sha256(page.read_bytes()).hexdigest() if page.is_file() else None
    print("\nafter the reboot:")
    if serves["sha256"] == serving["sha256"]:
        print(f"  nginx serves {served(serves['sha256'], new_page)}, as before the update")
    else:
        print(f"  nginx serves {served(serves['sha256'], new_page)}; before the update, "
              f"{served(serving['sha256'], None)}")
    print(f"  hostapd's access point {access_point['ssid']} is up")
    if ended is not None:
        print(f"  the services were down for {serves['stamp'] - ended:.1f} s "
              "(nginx's end to its first page, under emulation)")
    found = changes(before, board_contents(results), staging)
    print("\nwhat the install tree /opt/kestrune got:")
    show_changes(found)
    return 0 if caller["status"] == "0" and not found["FAILED"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
