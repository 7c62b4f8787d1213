"""The updater on the emulated board: an ARM kernel, its own services, real
file systems and a reboot that really happens.

Each case boots the board (testbed/board/board.py) with the disks it lays
out, reads what the guest reports on its console, and looks at the disks
afterwards. The board is a separate machine: nothing here touches this
one's processes or mounts. Who owns what: the sandbox's end-to-end tests
own the updater's process, sequence and signals in detail; these cases
show the same on the board's own kernel where user-mode emulation cannot
(dispositions, fault signals among others, a million descriptors), the
whole story of one update with the device's real services and reboot, the
file systems this workstation's kernel lacks, and power cuts.
"""

import collections
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
import urllib.request

from testbed.sandbox.harness import COMMANDS, GUARDED_NAMES, GUARDED_SIGNALS, signal_set
from testbed.board.board import Board, installed_tree, make_disk, sha256
from testbed.board.sample import (AFTER, INSTALLED, STAGED, VERSION, WWW_DATA, as_installed,
                                  every_byte, expected_as, lay_out_installed, lay_out_staged,
                                  manifest_entries, page, run_sample)
from testbed.board.replay import at_a_flush, replayed_cuts
from testbed.board.swupdate import make_swu, signing_keys
from testbed.board.sweep import (CHECK_REPAIRS_AFTER_A_CUT, SWEEP_FILES, after_files_copied,
                                 flash_cut_table, flash_sweep, power_cut_table, release_level,
                                 sweep, sweep_trees)

REPO = pathlib.Path(__file__).resolve().parents[2]
WORK = pathlib.Path(os.environ.get("KESTRUNE_BOARD_WORK", tempfile.gettempdir()))
# The board image that holds SWUpdate (testbed/board/image.py --swupdate).
SWUPDATE_IMAGE = os.environ.get("KESTRUNE_BOARD_SWUPDATE_DIR", "build/armhf/board-swupdate")


class BoardCase(unittest.TestCase):
    """What every board test does: a work directory of its own, the board,
    and the boots it started, closed at its end."""

    def setUp(self):
        self.work = WORK / self.id().rsplit(".", 1)[1]
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        self.board = Board(self.work)
        self.boots = []
        self.addCleanup(self.keep_only_logs_after_a_pass)

    def keep_only_logs_after_a_pass(self):
        """A case that passed leaves its boots' logs alone (the board
        tests' timing reads them); its disks, images and trees, tens of
        MiB a case, go. A case that failed leaves everything, to look at."""
        if not getattr(self._outcome, "success", False):
            return
        for entry in self.work.iterdir():
            if entry.suffix == ".log" and entry.is_file():
                continue
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            else:
                entry.unlink()

    def tearDown(self):
        for boot in self.boots:
            boot.close()

    def boot(self, *args, **kwargs):
        boot = self.board.boot(*args, **kwargs)
        self.boots.append(boot)
        return boot

    def assertRestarted(self, boot, timeout=300):
        """The guest really rebooted: the kernel's own restart line, then
        qemu's end (which alone would not tell a reboot from a panic)."""
        self.assertEqual(boot.wait_restarted(timeout), 0)

    def check_boot(self, disk, fs="ext4", mount_options=()):
        """The page nginx serves, the access point and installed_tree() of the
        install tree, on the boot after an update."""
        checked = self.board.check(disk, fs, mount_options)
        return checked.serves, checked.access_point, installed_tree(checked.results)

    def assertWhole(self, verdict, release, version=VERSION):
        """The device's own check after the reboot says that the release
        whose expected tree is release arrived whole."""
        files = len(release[".kestrune-release/sha256sums"][4].splitlines())
        self.assertEqual(verdict, (0, [f"release {version} installed whole ({files} files)"]))

    def update_once(self, fs, mount_options=()):
        run = run_sample(self.board, fs, mount_options)
        self.assertEqual(run.served_before, sha256(page("1.0")))
        self.assertEqual(run.caller["status"], "0")
        # The caller has its status while the update goes on: before the
        # updater asks for the reboot (how soon is the board tests'
        # benchmark's to say).
        said = [text for _, text in run.reports]
        self.assertLess(said.index(next(t for t in said if t.startswith("caller status"))),
                        said.index(next(t for t in said if t.startswith("run nohup reboot"))))
        self.assertTrue(run.restarted, "the kernel's own restart line, then qemu's end")
        self.assertEqual(run.runs(), list(COMMANDS))
        for line in ("killall nginx#1", "mount -o rw,remount /opt/kestrune#1",
                     "killall hostapd#1"):
            self.assertIn((line, "0"), run.statuses(), "the real command did its work")
        # Each service ends after the command that stops it (killall only
        # signals it: how soon it ends is up to the service and the kernel),
        # and before the reboot is asked for.
        order = [re.sub(r"#\d+ .*| status=.*", "", text) for _, text in run.reports
                 if text.startswith(("run ", "nginx ended", "hostapd ended"))]
        self.assertLess(order.index("run killall nginx"), order.index("nginx ended"))
        self.assertLess(order.index("run killall hostapd"), order.index("hostapd ended"))
        for service in ("nginx ended", "hostapd ended"):
            self.assertLess(order.index(service), order.index("run nohup reboot & disown"))
        self.assertEqual(run.tree, run.expected)
        if fs == "ubifs":
            # The flash, read afresh by the shutdown after the reboot.
            return None
        self.assertEqual(run.served_after["sha256"], sha256(page("2.0")),
                         "nginx serves the new page")
        self.assertEqual(run.access_point["ssid"], "kestrune-board", "the access point is back")
        self.assertWhole(run.verdict, {**AFTER, **manifest_entries(self.work / "staged")})
        return run.served_after["stamp"] - run.when("nginx ended")


class BoardTest(BoardCase):
    def test_one_update_from_start_to_finish(self):
        down = self.update_once("ext4")
        print(f"services down for {down:.1f} s (nginx's end to its first page after the "
              "reboot, under emulation)")
        # Someone changes a file of the release by hand: the device's check
        # names it, and says the release is no longer whole.
        status, said = self.board.check(self.work / "install.img", tamper="etc/app.conf").verdict
        files = len(manifest_entries(self.work / "staged")[".kestrune-release/sha256sums"][4]
                    .splitlines())
        self.assertEqual((status, said), (1, [
            f"release {VERSION} not installed whole: 1 of {files} files differ",
            "  differs: etc/app.conf"]))

    def test_one_update_on_f2fs(self):
        self.update_once("f2fs")

    def test_one_update_on_ubifs_on_raw_nand_flash(self):
        self.update_once("ubifs")

    def test_nginx_that_init_respawns_still_gets_the_new_release(self):
        # busybox init respawns nginx once killall has ended it (its main
        # loop notices within about a second): the update still arrives
        # whole, and after the reboot the page is the new release's.
        run = run_sample(self.board, supervised=1)
        said = [text for _, text in run.reports]
        starts = [index for index, text in enumerate(said)
                  if text.startswith("nginx started by init")]
        killed = said.index(next(text for text in said if text.startswith("run killall nginx")))
        self.assertEqual(run.served_before, sha256(page("1.0")))
        self.assertTrue(any(start > killed for start in starts),
                        f"init did not start nginx again after killall: {said}")
        self.assertTrue(run.restarted, "the kernel's own restart line, then qemu's end")
        self.assertEqual(run.runs(), list(COMMANDS))
        self.assertEqual(run.tree, run.expected)
        self.assertEqual(run.served_after["sha256"], sha256(page("2.0")))
        self.assertWhole(run.verdict, {**AFTER, **manifest_entries(self.work / "staged")})

    def test_a_tree_the_web_server_staged_changes_nothing(self):
        # /tmp is writable by every user, and nginx's workers run as
        # www-data: a staging tree that user prepared (its own page,
        # configuration and binary) brings nothing, and the device reboots
        # into the software it had.
        installed, staged = self.work / "installed", self.work / "staged"
        lay_out_installed(installed, INSTALLED)
        lay_out_staged(staged, STAGED)
        for path in (staged, *staged.rglob("*")):
            os.lchown(path, WWW_DATA, WWW_DATA)
        disk = make_disk(self.work / "install.img", "ext4", installed)

        boot = self.boot("update", {"install": disk}, staging=staged)
        self.assertEqual(boot.report(r"caller status")["status"], "0")
        self.assertRestarted(boot)

        serves, access_point, tree = self.check_boot(disk)
        self.assertEqual(serves["sha256"], sha256(page("1.0")), "nginx serves the old page")
        self.assertEqual(access_point["ssid"], "kestrune-board")
        self.assertEqual(tree, expected_as(as_installed(INSTALLED)))

    def test_what_user_mode_emulation_cannot_show(self):
        staged = self.work / "staged"
        lay_out_staged(staged, {**{f"small/{i:03d}": (0o644, every_byte(i, 1 + 13 * i))
                                   for i in range(300)},
                                "large.bin": (0o644, every_byte(7, 8 << 20))})
        disk = make_disk(self.work / "install.img", "ext4")
        boot = self.boot("limits", {"install": disk}, staging=staged)

        # Dispositions, from /proc/PID/status of the updater's own process:
        # every guarded signal caught, none ignored but SIGINT, which
        # system() ignores while a command runs.
        found = boot.report(r"dispositions")
        caught = signal_set(found["caught"])
        ignored = signal_set(found["ignored"])
        guarded = set(GUARDED_SIGNALS)
        self.assertTrue(guarded - {signal.SIGINT} <= caught, sorted(guarded - caught))
        self.assertEqual(ignored & guarded, {signal.SIGINT})
        first = found["pid"]
        # A million descriptors allowed, three of them open when it started.
        found = boot.report(r"descriptors pid=")
        self.assertEqual((found["open"], found["limit"]), ("0,", "1048576"))
        # The ten signals, alone, at once, and as a storm during the copy.
        self.assertEqual(boot.report(r"sent alone")["alive"], "yes")
        self.assertEqual(boot.report(r"sent at once")["alive"], "yes")
        self.assertGreater(int(boot.report(r"storm")["sent"]), 100)
        found = boot.report(r"after the storm")
        self.assertEqual((found["alive"], found["copy"]), ("yes", "identical"))
        self.assertEqual(boot.report(rf"ended pid={first} ")["exit"], "0")
        # The closing phase: each of the ten ends the updater with status 0.
        for name in GUARDED_NAMES:
            pid = boot.report(rf"closing signal={name} ")["pid"]
            ended = boot.report(rf"ended pid={pid} ")
            self.assertEqual((ended["comm"], ended.get("exit")), ("kestrune-update", "0"), name)
        # Where the kernel has no close_range, the same descriptors closed.
        found = boot.report(r"descriptors without close_range")
        self.assertEqual((found["open"], found["limit"]), ("0,", "4096"))
        self.assertEqual(boot.report(rf"ended pid={found['pid']} ")["exit"], "0")
        boot.report(r"limits done")
        self.assertRestarted(boot)

    def test_vfat_copy_killed_mid_copy_then_a_normal_run_leaves_no_hidden_copy(self):
        installed, staged = self.work / "installed", self.work / "staged"
        lay_out_installed(installed, {"www/index.html": (0o644, 0, 0, page("1.0")),
                                      "bin/app": (0o755, 0, 0, b"old app")})
        release = {"firmware.bin": (0o644, every_byte(3, 24 << 20)),
                   "www/index.html": (0o644, page("2.0")), "bin/app": (0o755, b"new app"),
                   **{f"share/{i:02d}": (0o644, every_byte(i, 300 * i)) for i in range(20)}}
        lay_out_staged(staged, release)
        disk = make_disk(self.work / "install.img", "vfat", installed)

        boot = self.boot("killcopy", {"install": disk}, staging=staged, fs="vfat")
        self.assertEqual(boot.report(r"killed mid-copy")["hidden"], "1",
                         "a release cut short leaves its one hidden area")
        self.assertRestarted(boot)

        _, _, tree = self.check_boot(disk, "vfat")
        files = {path: body for path, (kind, _, _, _, body) in tree.items() if kind == "file"}
        self.assertEqual(files, {path: sha256(entry[1]) for path, entry in release.items()},
                         "every file is the new one, and no hidden copy is left")


# How many files the power-cut cases copy: the first half of the release
# the power-cut benchmark sweeps (scripts/bench --power-cuts), which still
# spans many commits and batches in each of its 20 directories. The copy
# and the listing of what each cut left are most of the board tests' time.
POWER_CUT_FILES = SWEEP_FILES // 2


class PowerCutTest(BoardCase):
    def sweep(self, fs, mount_options=()):
        installed, staged = self.work / "installed", self.work / "staged"
        installed.mkdir()
        files = sweep_trees(installed, staged, POWER_CUT_FILES)
        # The power goes once the guest says that many files have been
        # copied.
        rows = sweep(self.board, fs, installed, staged, files,
                     after_files_copied(POWER_CUT_FILES), mount_options=mount_options)
        table = power_cut_table(fs, mount_options, rows)
        print(table)
        (self.work / "table.md").write_text(table)
        for cut, counts, damaged, leftovers, (fsck, _) in rows:
            if fs not in CHECK_REPAIRS_AFTER_A_CUT:
                self.assertEqual(fsck, 0, f"{fs}: the file system check after the cut at {cut}")
            partial = [name for name, state in leftovers if state == "partial"]
            self.assertEqual((counts["damaged"], partial), (0, []),
                             f"{fs}, cut after {cut} files: {damaged[:10]}")
            # Every cut falls while the release is being prepared, before
            # the first name changes.
            self.assertEqual(release_level(counts), "old", f"{fs}, cut after {cut} files")

    def test_power_cut_sweep_on_ext4(self):
        self.sweep("ext4")

    def test_power_cut_sweep_on_ext4_noauto_da_alloc(self):
        self.sweep("ext4", ("noauto_da_alloc",))

    def test_power_cut_sweep_on_f2fs(self):
        self.sweep("f2fs")

    def test_power_cut_sweep_on_ext2(self):
        """No journal: a batch of new copies is named after one sync of the
        file system, a replacement's link reaches the disk before its
        rename, and its new entry before anything can reuse what the
        replaced file held."""
        self.sweep("ext2")


    def test_power_cut_sweep_on_ubifs_on_raw_nand_flash(self):
        """The kernel's own emulated cuts, UBI's and UBIFS's, each armed at
        the sweep's shares of the copy, inside one boot; each flash read
        again as the next boot would."""
        installed, staged = self.work / "installed", self.work / "staged"
        installed.mkdir()
        files = sweep_trees(installed, staged, POWER_CUT_FILES)
        rows = flash_sweep(self.board, installed, staged, files)
        table = flash_cut_table(rows)
        print(table)
        (self.work / "table.md").write_text(table)
        self.assertTrue(any(went is not None for _, _, went, *_ in rows),
                        "at least one emulated cut fell during the update")
        for kind, share, _went, counts, damaged, leftovers, (_, mounted) in rows:
            partial = [name for name, state in leftovers if state == "partial"]
            self.assertEqual((mounted, counts["damaged"], partial), ("mounted", 0, []),
                             f"{kind} cut armed at {share:.0%}: {damaged[:10]}")


# How many replayed disks a case checks, spread over the whole update (its
# check boots run side by side).
REPLAYED_MOST = 24


class CachingDiskTest(BoardCase):
    """The stricter model of a power cut: a disk that caches writes, as a
    device's flash does. The update runs to its reboot on an install disk
    that advertises a volatile write cache and records every write and
    flush; then the disk is rebuilt at every flush (all before it durable,
    nothing after) and at a random point between each flush and the next
    (a random half of the writes since the flush kept), and each rebuilt
    disk is mounted as the next boot would and checked as the sweep does:
    every file old or new, none damaged, the file system's check clean."""

    def replayed(self, fs, mount_options=()):
        installed, staged = self.work / "installed", self.work / "staged"
        installed.mkdir()
        files = sweep_trees(installed, staged, POWER_CUT_FILES)
        flushes, rows, mixed = replayed_cuts(self.board, fs, installed, staged, files,
                                             mount_options, most=REPLAYED_MOST)
        at_flushes = sum(1 for name, *_ in rows if at_a_flush(name))
        self.assertGreaterEqual(at_flushes, 5, "the update spans several flushes")
        levels = collections.Counter(release_level(counts) for _, counts, *_ in rows)
        print(f"{fs}{' ' + ','.join(mount_options) if mount_options else ''}: "
              f"{len(rows)} replayed cuts, {at_flushes} of them at flushes "
              f"(of {flushes}); the release old at {levels['old']}, new at {levels['new']}, "
              f"a mix at {levels['mix']}; "
              + (f"a mix for at most {mixed[0]:.2f} s of {mixed[1]:.1f} s" if mixed
                 else "the flush trace reported more flushes than the record holds"))
        self.assertIn("old", levels, "the first cuts leave the old release whole")
        self.assertIn("new", levels, "the last cuts leave the new release whole")
        # The boot step finishes a switch a cut stopped: no disk is a mix.
        self.assertNotIn("mix", levels)
        for name, counts, damaged, leftovers, (fsck, last), _step in rows:
            partial = [leftover for leftover, state in leftovers if state == "partial"]
            self.assertEqual((counts["damaged"], partial, fsck), (0, [], 0),
                             f"{fs}, {name}: {damaged[:10]} {last}")

    def test_replayed_cuts_on_a_caching_disk_with_ext4(self):
        self.replayed("ext4", ("noauto_da_alloc",))

    def test_replayed_cuts_on_a_caching_disk_with_f2fs(self):
        self.replayed("f2fs")

    def test_replayed_cuts_on_a_caching_disk_with_ext2(self):
        """No journal: the record and the switch ordered by their own
        flushes, each disk checked (e2fsck -p) before the boot step runs."""
        self.replayed("ext2")


class SwupdateTest(BoardCase):
    """A signed update file delivered by SWUpdate, the device agent a fleet's
    rollout server talks to: SWUpdate checks the file's signature against
    the certificate the board holds and the hash of each of its parts, then
    runs its post-install script, which extracts the new tree to /tmp/build
    and starts the updater. A file SWUpdate refuses never starts the
    updater."""

    def setUp(self):
        super().setUp()
        self.agent = Board(self.work / "swupdate", SWUPDATE_IMAGE)
        self.ca, self.key, self.cert = signing_keys(self.work / "keys", "kestrune")
        self.other_ca, other_key, other_cert = signing_keys(self.work / "keys", "stranger")
        staged = self.work / "staged"
        lay_out_staged(staged, STAGED)
        self.swu = make_swu(staged, self.work / "release.swu", self.key, self.cert)
        self.foreign = make_swu(staged, self.work / "foreign.swu", other_key, other_cert)
        installed = self.work / "installed"
        lay_out_installed(installed, INSTALLED)
        self.disk = make_disk(self.work / "install.img", "ext4", installed)

    def agent_boot(self, swu, disk=None, **options):
        boot = self.agent.boot("swupdate", {"install": disk or self.disk},
                               files={"/tmp/update.swu": swu,
                                      "/etc/board/swupdate.pem": self.ca}, **options)
        self.boots.append(boot)
        return boot

    def assertUpdated(self, disk=None, version=VERSION, after=None):
        """The device runs the release after the reboot: its page, its
        access point, its tree, and its own check saying it is whole."""
        staged = self.work / "staged"
        release = {**(after or AFTER), **manifest_entries(staged, version)}
        checked = self.board.check(disk or self.disk)
        self.assertEqual(checked.serves["sha256"], sha256(release["www/index.html"][4]),
                         "nginx serves the new page")
        self.assertEqual(checked.access_point["ssid"], "kestrune-board")
        self.assertEqual(installed_tree(checked.results), expected_as(release))
        self.assertWhole(checked.verdict, release, version)

    def test_signed_update_installed_with_swupdate_i(self):
        boot = self.agent_boot(self.swu)
        self.assertEqual(boot.report(r"swupdate status", 300)["status"], "0")
        self.assertRestarted(boot)
        runs = [re.match(r"run (.*)#\d+ ", text).group(1) for _, text in boot.reports()
                if text.startswith("run ")]
        # The updater asks for the reboot more than once; the first request
        # that works ends the device, and started from SWUpdate's script it
        # has at times done so before the later ones ran. What ran is the
        # sequence, up to the first request at least.
        self.assertGreaterEqual(len(runs), COMMANDS.index("reboot"), runs)
        self.assertEqual(runs, list(COMMANDS[:len(runs)]))
        self.assertUpdated()

    def test_signed_update_uploaded_to_the_boards_web_server(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        boot = self.agent_boot(self.swu, forward=port, via="web")
        boot.report(r"swupdate listening", 300)
        boundary = "kestrune-swu-upload"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                f"filename=\"{self.swu.name}\"\r\nContent-Type: application/octet-stream"
                "\r\n\r\n").encode() + self.swu.read_bytes() + f"\r\n--{boundary}--\r\n".encode()
        request = urllib.request.Request(
            f"http://127.0.0.1:{port}/upload", data=body, method="POST",
            headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
        with urllib.request.urlopen(request, timeout=120) as answer:
            self.assertEqual(answer.status, 200)
        self.assertRestarted(boot)
        self.assertUpdated()

    def test_update_file_from_a_base_installs_only_on_that_base(self):
        """make-swu --base: an update file holding only what changed since
        release 2.0. On a device that runs 1.0 its script refuses it before
        the updater starts; on one that runs 2.0, the device ends with the
        whole of 2.1, and its check says so."""
        staged = self.work / "staged"
        base = self.work / "release-2.0.sha256sums"
        base.write_bytes(manifest_entries(staged)[".kestrune-release/sha256sums"][4])
        runs_2_0 = self.work / "runs-2.0"
        lay_out_installed(runs_2_0, {
            path: (mode, uid, gid, body) for path, (kind, mode, uid, gid, body)
            in {**AFTER, **manifest_entries(staged)}.items() if kind == "file"})
        (staged / "www" / "index.html").write_bytes(page("2.1"))
        delta = make_swu(staged, self.work / "release-2.1-from-2.0.swu", self.key, self.cert,
                         version="2.1", base=base)
        self.assertLess(delta.stat().st_size, self.swu.stat().st_size)
        on_2_0 = make_disk(self.work / "runs-2.0.img", "ext4", runs_2_0)
        for disk, accepted in ((self.disk, False), (on_2_0, True)):
            with self.subTest("runs 2.0" if accepted else "runs 1.0"):
                boot = self.agent_boot(delta, disk=disk)
                status = boot.report(r"swupdate status", 300)["status"]
                if not accepted:
                    self.assertNotEqual(status, "0")
                    self.assertEqual(boot.wait_powered_down(120), 0, "no reboot was asked for")
                    self.assertEqual([text for _, text in boot.reports()
                                      if text.startswith("run ")], [],
                                     "the updater never started")
                    continue
                self.assertEqual(status, "0")
                self.assertRestarted(boot)
                # The staged current.html is a link to the page: it arrives
                # as the new page too.
                new_page = ("file", 0o644, 0, 0, page("2.1"))
                self.assertUpdated(disk, "2.1", {**AFTER, "www/index.html": new_page,
                                                 "current.html": new_page})

    def test_try_update_tries_an_update_file(self):
        """scripts/try-update --swu, with the software already on the device:
        the update installed and reported, and a tampered file refused."""
        installed = self.work / "installed"
        tampered = self.work / "tampered.swu"
        data = bytearray(self.swu.read_bytes())
        data[data.index(b"release.tar.gz") + 2000] ^= 1
        tampered.write_bytes(bytes(data))
        cases = ((self.swu, 0, ["SWUpdate's post-install script, which starts the updater, got "
                                "status 0 at once", "(the staged www/index.html)"]),
                 (tampered, 1, [f"SWUpdate refused {tampered}:",
                                "the updater never started; the install tree and the services "
                                "are as they were"]))
        for swu, status, lines in cases:
            with self.subTest(swu.name):
                result = subprocess.run(
                    [str(REPO / "scripts" / "try-update"), "--quiet", "--swu", str(swu),
                     "--cert", str(self.ca), str(installed)],
                    capture_output=True, text=True, timeout=900, check=False)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                for line in lines:
                    self.assertIn(line, result.stdout)

    def test_refused_update_files_start_nothing(self):
        data = self.swu.read_bytes()
        archive = data.index(b"release.tar.gz")
        tampered = bytearray(data)
        tampered[archive + 2000] ^= 1
        cases = {"one byte changed": bytes(tampered),
                 "signed with another key": self.foreign.read_bytes(),
                 "cut short in the archive": data[:archive + 1500]}
        for name, content in cases.items():
            with self.subTest(name):
                refused = self.work / f"{name.replace(' ', '-')}.swu"
                refused.write_bytes(content)
                boot = self.agent_boot(refused)
                self.assertNotEqual(boot.report(r"swupdate status", 300)["status"], "0")
                self.assertEqual(boot.wait_powered_down(120), 0, "no reboot was asked for")
                self.assertEqual([text for _, text in boot.reports() if text.startswith("run ")],
                                 [], "the updater never started")
        serves, _, tree = self.check_boot(self.disk)
        self.assertEqual(serves["sha256"], sha256(page("1.0")), "nginx serves the old page")
        self.assertEqual(tree, expected_as(as_installed(INSTALLED)))
