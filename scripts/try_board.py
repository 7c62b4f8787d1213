#!/usr/bin/env python3
"""Runs one real update on the emulated board and shows what happened.

    try_board.py [--quiet] [--as-is] [--version V] BOARD_DIR [STAGING_DIR [INSTALL_DIR]]
    try_board.py [--quiet] --swu FILE --cert CERT BOARD_DIR [INSTALL_DIR]

The board (testbed/board) is a separate machine under qemu-system-arm, with
the image in BOARD_DIR: the updater runs there for real and reboots it.
STAGING_DIR is placed at the board's /tmp/build and INSTALL_DIR on its
install disk (ext4), as the software already on the device; without them,
a small sample of each. With --swu, the board (an image with SWUpdate)
gets the update file FILE instead and the certificate CERT that its
signature must lead to, and installs it with swupdate -i, which extracts
the tree and starts the updater. Shows the commands in the order they ran,
how the caller ended and the reboot, what the install tree gained,
replaced, found unchanged, kept and skipped (or which entries abandoned
the release), and what the device shows after its reboot: the page nginx
serves, hostapd's access point, how long the services were down, and what
its own check of the release (kestrune-check) says. The exit status is 0
only when the release arrived whole.
"""

import argparse
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile


from testbed.board.board import RESTARTED, Board, installed_tree, make_disk
from testbed.sandbox.trees import sample_installed, sample_release, snapshot, staged_entries
from testbed.release import MANIFEST, make_manifest
from update_report import Content, changes, contents, show_changes, why_not_whole


def board_contents(results):
    """contents() of the install tree as the board's manifest describes it:
    its inodes are the guest's, which nothing here can set beside the
    tree's before, so none is given."""
    return {os.fsencode("/" + path): Content(kind, body if kind == "file" else
                                             os.fsencode(body) if kind == "link" else None,
                                             mode, None)
            for path, (kind, mode, _uid, _gid, body) in installed_tree(results).items()}


def served(sha256, staged_page):
    """What a page nginx served was, in words."""
    if sha256 == "none":
        return "no page (there is no www/index.html)"
    known = " (the staged www/index.html)" if sha256 == staged_page else ""
    return f"a page with SHA-256 {sha256[:16]}...{known}"


def release_of(swu, staging):
    """The tree an update file of scripts/make-swu's stages, at staging;
    False when the file holds no such tree."""
    with tempfile.TemporaryDirectory() as scratch:
        with open(swu, "rb") as archive:
            subprocess.run(["cpio", "-i", "--quiet", "release.tar.gz"], stdin=archive,
                           cwd=scratch, check=False, stderr=subprocess.DEVNULL)
        release = pathlib.Path(scratch) / "release.tar.gz"
        if not release.is_file():
            return False
        staging.mkdir()
        # As the update's own script extracts it: as root, without the
        # archive's owners.
        return subprocess.run(["tar", "-xzo", "-f", str(release), "-C", str(staging)],
                              check=False, stderr=subprocess.DEVNULL).returncode == 0


def refused(boot, swu):
    """What SWUpdate said when it refused an update file, and that the
    updater never started."""
    boot.wait_powered_down(120)
    errors = [line for line in boot.lines() if line and "ERROR" in line]
    print(f"SWUpdate refused {swu}:")
    for line in errors:
        print("  " + re.sub(r"\x1b\[[0-9;]*m", "", line).strip())
    started = [text for _, text in boot.reports() if text.startswith("run ")]
    print("the updater never started; the install tree and the services are as they were"
          if not started else f"yet the board ran: {', '.join(started)}")


def main(argv):
    parser = argparse.ArgumentParser(prog="try_board.py", usage=__doc__.split("\n\n")[1])
    parser.add_argument("--quiet", action="store_true")
    parser.add_argument("--as-is", action="store_true")
    parser.add_argument("--version", default="sample")
    parser.add_argument("--swu", type=pathlib.Path)
    parser.add_argument("--cert", type=pathlib.Path)
    parser.add_argument("board_dir", type=pathlib.Path)
    parser.add_argument("trees", nargs="*")
    args = parser.parse_args(argv[1:])
    if len(args.trees) > (1 if args.swu else 2) or bool(args.swu) != bool(args.cert):
        parser.print_usage(sys.stderr)
        return 2

    def say(text):
        if not args.quiet:
            print(f"try-update: {text}", file=sys.stderr, flush=True)

    # The last run's disks and boots, beside the image: build/armhf/board-try.
    work = args.board_dir.parent / f"{args.board_dir.name}-try"
    shutil.rmtree(work, ignore_errors=True)
    board = Board(work, args.board_dir)
    staging, installed = work / "staging", work / "installed"
    trees = ([None] if args.swu else []) + args.trees
    readable = True
    if args.swu:
        readable = release_of(args.swu, staging)
        if not readable:
            # SWUpdate is the judge of the file; the report then has no
            # staged tree to compare with.
            print(f"try-update: {args.swu} holds no release.tar.gz that tar can extract "
                  "here: the report cannot say what it stages", file=sys.stderr)
            shutil.rmtree(staging, ignore_errors=True)
            staging.mkdir()
    elif trees:
        subprocess.run(["cp", "-a", f"{trees[0]}/.", str(staging)], check=True)
    else:
        sample_release(staging)
        make_manifest(args.version, staging)
    installed.mkdir()
    if len(trees) > 1:
        subprocess.run(["cp", "-a", f"{trees[1]}/.", str(installed)], check=True)
    elif not trees:
        sample_installed(installed)
    before = contents(snapshot(installed))
    say("making the install disk (ext4)")
    disk = make_disk(work / "install.img", "ext4", installed, size=max(
        64 << 20, 2 * sum(p.stat().st_size for p in staging.rglob("*") if p.is_file())))
    origin = (f"from the update file {args.swu}" if args.swu
              else trees[0] if trees else "sample")
    print(f"staging tree /tmp/build ({origin}): "
          + (f"{len(list(staged_entries(staging)))} entries" if readable
             else "not known here, since its archive cannot be read; SWUpdate judges the file"))
    print(f"install tree /opt/kestrune: {len(before)} entries, ext4, mounted read-only")

    say("booting the board (qemu-system-arm, a Cortex-A15)")
    if args.swu:
        boot = board.boot("swupdate", {"install": disk},
                          files={"/tmp/update.swu": args.swu, "/etc/board/swupdate.pem": args.cert})
    else:
        boot = board.boot("update", {"install": disk}, staging=staging)
    try:
        booted = boot.report(r"booted")
        print(f"board: Linux {booted['kernel']} on an emulated Cortex-A15, booted in "
              f"{booted['stamp'] - boot.started:.1f} s")
        serving = boot.report(r"nginx serves")
        boot.report(r"hostapd AP-ENABLED")
        print("running: nginx (serving /opt/kestrune/www), hostapd (access point "
              "kestrune-board on a simulated radio)\n")
        if args.swu:
            say("SWUpdate checking and installing the update file")
            caller = boot.report(r"swupdate status", 600)
            if caller["status"] != "0":
                refused(boot, args.swu)
                print(f"try-update: SWUpdate refused {args.swu}; the updater never started",
                      file=sys.stderr)
                return 1
        else:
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
    caller_name = ("SWUpdate's post-install script, which starts the updater,"
                   if args.swu else "the caller")
    print(f"\n{caller_name} got status {caller['status']} at once; the board then rebooted "
          f"(its kernel said {RESTARTED!r})")
    ended = next((stamp for stamp, text in reports if text.startswith("nginx ended")), None)

    say("booting the updated board to see what it runs")
    checked = board.check(disk)
    serves, access_point = checked.serves, checked.access_point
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
    found = changes(before, board_contents(checked.results), staging)
    print("\nwhat the install tree /opt/kestrune got:")
    show_changes(found)
    status, said = checked.verdict
    print("\nthe device's own check after the reboot (kestrune-check, against the manifest "
          "it holds):")
    for line in said:
        print(f"  {line}")
    carried = staging / MANIFEST / "version"
    if carried.is_file():
        version = carried.read_text().strip()
        # The device says which release it holds: the staged one, whole.
        whole = status == 0 and bool(said) and said[0].startswith(
            f"release {version} installed whole")
    else:
        version = args.version
        whole = not found["FAILED"] and not found.get("abandoned by")
    if caller["status"] == "0" and whole and not found["FAILED"]:
        return 0
    print(f"try-update: release {version} did not arrive whole: {why_not_whole(found, said)}",
          file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
