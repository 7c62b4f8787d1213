#!/usr/bin/env python3
"""A signed update through SWUpdate on the emulated board, measured, and
what that means for a rollout to a fleet.

    fleet.py OUT BOARD_DIR [--rounds N]

BOARD_DIR holds the board image with SWUpdate (testbed/board/image.py
--swupdate). The update file is scripts/make-swu's, of the board
benchmark's software tree, signed with a key made for the run; the board
holds its authority's certificate. Each round boots the board with the file
on it and the previous release on its install disk (ext4), runs
swupdate -i as the device's agent would once it has the file, and times on
the guest's clock: SWUpdate's check and install (up to the updater's first
command), the updater (up to its reboot request), and, on the boot after,
the start up to nginx's first page, where the device's own check
(kestrune-check) must say the release arrived whole. A full release
replaces every file; a patch release stages the same tree over one with a
few files changed, once from the whole update file and once from one that
carries only what changed since that release (make-swu --base).

Writes OUT's section between its fleet markers: the measured figures and
the rollout estimate for 10,000 devices that follows from them.
"""

import argparse
import concurrent.futures
import hashlib
import pathlib
import random
import shutil
import statistics
import subprocess


from report import EMULATED_TIMES, measured, provenance, replace_section, scratch_in_memory
from board_trees import PATCH_SHARE, software_tree
from testbed.board.board import Board, installed_tree, make_disk
from testbed.release import make_manifest
from testbed.board.swupdate import make_swu, signing_keys

RELEASES = ("full", "patch", "patch from its base")
# The release the patch's device runs, in its manifest.
BASE_VERSION = "1.9"
# The rollout the estimate is for. The numbers below the device count are
# assumptions, not measurements; the doc says which is which.
DEVICES = 10_000
GROUP_SHARES = (0.01, 0.04, 0.15, 0.30, 0.50)
POLLING_S = 300
DEVICE_MBIT_S = 2.0
SERVER_MBIT_S = 1000.0
SUCCESS_THRESHOLD = 0.95
ERROR_THRESHOLD = 0.05


def lay_out(work):
    """The staged tree, the installed tree for each release, and the update
    files; returns ({release: swu}, {release: installed}, staged,
    certificate)."""
    rng = random.Random(20261219)
    staged = work / "staged"
    software_tree(staged, rng, b"2.0 ")
    full = work / "installed-full"
    software_tree(full, rng, b"1.0 ")
    patch = work / "installed-patch"
    shutil.copytree(staged, patch, symlinks=True)
    files = sorted(p for p in patch.rglob("*") if p.is_file())
    for path in rng.sample(files, max(1, int(len(files) * PATCH_SHARE))):
        data = bytearray(path.read_bytes())
        data[-1] ^= 0xff
        path.write_bytes(bytes(data))
    # The patch's device runs a release that arrived whole, with its manifest.
    if make_manifest(BASE_VERSION, patch)[0] is None:
        raise SystemExit(f"fleet: {patch} cannot be listed in a manifest")
    ca, key, cert = signing_keys(work / "keys", "fleet")
    swu = make_swu(staged, work / "release.swu", key, cert)
    delta = make_swu(staged, work / "release-from-base.swu", key, cert,
                     base=patch / ".kestrune-release" / "sha256sums")
    return ({"full": swu, "patch": swu, "patch from its base": delta},
            {"full": full, "patch": patch, "patch from its base": patch}, staged, ca)


def digests(tree):
    return {str(p.relative_to(tree)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in tree.rglob("*") if p.is_file()}


def one_round(board_dir, work, swu, ca, installed, staged_files):
    """One update through SWUpdate: the guest's seconds for SWUpdate, the
    updater and the next start, after checking what was installed."""
    board = Board(work, board_dir)
    disk = make_disk(work / "install.img", "ext4", installed, size=96 << 20)
    boot = board.boot("swupdate", {"install": disk},
                      files={"/tmp/update.swu": swu, "/etc/board/swupdate.pem": ca})
    try:
        installing = float(boot.report(r"swupdate installing", 600)["t"])
        status = boot.report(r"swupdate status", 600)["status"]
        if status != "0":
            raise SystemExit(f"fleet: SWUpdate refused the update (status {status})")
        stopping = float(boot.report(r"run killall nginx", 600)["t"])
        rebooting = float(boot.report(r"run nohup reboot", 600)["t"])
        if boot.wait_restarted(600) != 0:
            raise SystemExit("fleet: the board did not restart")
    finally:
        boot.close()
    checked = board.check(disk)
    got = {path: digest for path, (kind, *_, digest) in installed_tree(checked.results).items()
           if kind == "file" and path in staged_files}
    if got != staged_files or checked.verdict[0] != 0:
        raise SystemExit("fleet: the install tree is not the staged tree "
                         f"({'; '.join(checked.verdict[1])})")
    return {"swupdate": stopping - installing, "updater": rebooting - stopping,
            "start": float(checked.serves["t"])}


def measure(board_dir, work, rounds):
    swus, installed, staged, ca = lay_out(work)
    staged_files = digests(staged)
    plan = [(release, index) for index in range(rounds) for release in RELEASES]
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        futures = {(release, index): pool.submit(
            one_round, board_dir, work / f"{release.replace(' ', '-')}{index}", swus[release],
            ca, installed[release], staged_files) for release, index in plan}
        runs = {key: future.result() for key, future in futures.items()}
    tree_bytes = sum(p.stat().st_size for p in staged.rglob("*") if p.is_file())
    medians = {release: {part: statistics.median(runs[(release, i)][part] for i in range(rounds))
                         for part in ("swupdate", "updater", "start")}
               for release in RELEASES}
    spans = {release: {part: (min(runs[(release, i)][part] for i in range(rounds)),
                              max(runs[(release, i)][part] for i in range(rounds)))
                       for part in ("swupdate", "updater", "start")}
             for release in RELEASES}
    return {"swu_bytes": swus["full"].stat().st_size,
            "delta_bytes": swus["patch from its base"].stat().st_size,
            "tree_bytes": tree_bytes,
            "files": len(staged_files), "rounds": rounds, "medians": medians, "spans": spans}


def rollout(swu_bytes, update_s, start_s):
    """The groups of a rollout to DEVICES and how long each takes, worst
    case: every device learns of its action a whole polling time late."""
    groups, total = [], 0.0
    for share in GROUP_SHARES:
        devices = round(DEVICES * share)
        download = max(swu_bytes * 8 / (DEVICE_MBIT_S * 1e6),
                       devices * swu_bytes * 8 / (SERVER_MBIT_S * 1e6))
        # The device reports at its next start, at once: it polls on start.
        seconds = POLLING_S + download + update_s + start_s
        total += seconds
        groups.append((devices, download, seconds))
    return groups, total


def minutes(seconds):
    return f"{seconds / 60:.1f} min"


def section(results, when):
    m, s = results["medians"], results["spans"]
    lines = [f"Measured at {when} on the emulated board (`scripts/bench --fleet`, "
             f"{results['rounds']} rounds a release, medians with the range; the "
             f"{EMULATED_TIMES}):\n",
             f"- The update file: {results['swu_bytes'] / 1e6:.2f} MB "
             f"({results['files']} files, {results['tree_bytes'] / 1e6:.2f} MB of tree, "
             "gzip-compressed), the same for a full and a patch release: it carries "
             "the whole tree. From its base (`make-swu --base`, the patch release's "
             f"device running release {BASE_VERSION}): "
             f"{results['delta_bytes'] / 1e6:.2f} MB, "
             f"{results['delta_bytes'] / results['swu_bytes']:.2f} of the whole file "
             "(a ratio).", ""]
    lines += ["| release | SWUpdate: check, write, extract | updater: stop to reboot request "
              "| next start to nginx's first page |", "|---|---|---|---|"]
    for release in RELEASES:
        cells = [f"{m[release][part]:.2f} s ({s[release][part][0]:.2f} to "
                 f"{s[release][part][1]:.2f})" for part in ("swupdate", "updater", "start")]
        what = {"full": "full (every file new)",
                "patch": f"patch ({int(PATCH_SHARE * 100)} % of files changed)",
                "patch from its base": "the same patch, from its base"}[release]
        lines.append(f"| {what} | " + " | ".join(cells) + " |")
    full = m["full"]
    update_s = full["swupdate"] + full["updater"]
    groups, total = rollout(results["swu_bytes"], update_s, full["start"])
    lines += ["", f"A rollout of the full release to {DEVICES:,} devices in "
              f"{len(groups)} groups, each started when {int(SUCCESS_THRESHOLD * 100)} % of "
              f"the one before reported success and stopped when {int(ERROR_THRESHOLD * 100)} "
              f"% of a group failed; assumed: a polling time of {POLLING_S // 60} min, "
              f"{DEVICE_MBIT_S:g} Mbit/s per device, {SERVER_MBIT_S:g} Mbit/s out of the "
              "server; measured: the update and the start above.", "",
              "| group | devices | download | group done (worst case) |", "|---|---|---|---|"]
    for index, (devices, download, seconds) in enumerate(groups, 1):
        lines.append(f"| {index} | {devices:,} | {download:.0f} s | {minutes(seconds)} |")
    lines += ["", f"All {DEVICES:,} devices: {minutes(total)}, of which "
              f"{minutes(POLLING_S * len(groups))} is waiting for polls and "
              f"{minutes(len(groups) * (update_s + full['start']))} the devices' own "
              f"update and start. Each device's services are down for "
              f"{full['updater'] + full['start']:.1f} s (the updater, then the start).", ""]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("board_dir", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    run = provenance()
    with scratch_in_memory("kestrune-fleet-") as work:
        try:
            results = measure(args.board_dir.resolve(), work, args.rounds)
        except subprocess.CalledProcessError as failed:
            raise SystemExit(f"fleet: {failed}") from failed
    text = section(results, measured(run))
    replace_section(args.out, "fleet", text)
    print(text)


if __name__ == "__main__":
    main()
