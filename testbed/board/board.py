"""The emulated board, driven from this machine.

A Board boots the image testbed/board/image.py made under qemu-system-arm
(the virt machine, a Cortex-A15, one CPU, 512 MiB) with the disks a test
gives it, each named by a serial number the guest finds it by, and reads the
guest's serial console line by line. The guest is a separate machine: the
updater runs there for real, reboot included, which only ends qemu
(-no-reboot). A test waits for the lines the guest's start-up reports, never
for time to pass; it can also cut the power (SIGKILL to qemu) at a line it
chooses. Disks are opened so that only what the guest's kernel has written
reaches the image (cache=directsync); a disk can instead advertise a
volatile write cache and record every write and flush it gets
(testbed/board/replay.py rebuilds it at power cuts from that record).

Also here: the disk images (ext4, ext2, f2fs, vfat) made from a tree on this
machine, and the reading of what the guest wrote on its results disk.
"""

import collections
import hashlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from testbed.sandbox.harness import BOARD_PREFIX as PREFIX

from .image import write_archive

RESTARTED = "reboot: Restarting system"
POWERED_DOWN = "reboot: Power down"
RESULTS_SIZE = 32 << 20
# Where the guest writes several manifests, each has a MiB of its own.
RESULTS_SLOT = 1 << 20


class BoardError(AssertionError):
    pass


# What a check boot showed (Board.check): the page nginx serves, the access
# point, what the install tree holds, and (exit status, lines) of the
# device's own check of its release.
Checked = collections.namedtuple("Checked", "serves access_point results verdict")


# The file systems a disk can hold beyond their own names: ext4 made
# without its journal, which the guest mounts as ext4.
MOUNT_TYPES = {"ext4-nojournal": "ext4"}


def mount_type(fs):
    """The type the guest mounts a disk of file system fs as."""
    return MOUNT_TYPES.get(fs, fs)


def make_disk(path, fs, tree=None, size=64 << 20):
    """A raw disk image at path holding a file system of kind fs (ext4, ext2,
    ext4-nojournal, f2fs or vfat) with a copy of tree, owners and modes kept
    where the file system has them."""
    path = pathlib.Path(path)
    if path.exists():
        path.unlink()
    with open(path, "wb") as image:
        image.truncate(size)
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.PIPE, "check": True}
    if fs in ("ext4", "ext2", "ext4-nojournal"):
        command = ["mke2fs", "-q", "-F", "-t", mount_type(fs), "-E", "root_owner=0:0"]
        if fs == "ext4-nojournal":
            command += ["-O", "^has_journal"]
        if tree:
            command += ["-d", str(tree)]
        subprocess.run(command + [str(path)], **quiet)
    elif fs == "f2fs":
        subprocess.run(["mkfs.f2fs", "-q", "-f", str(path)], **quiet)
        if tree:
            subprocess.run(["sload.f2fs", "-P", "-f", str(tree), "-t", "/", str(path)], **quiet)
    elif fs == "vfat":
        subprocess.run(["mkfs.vfat", str(path)], **quiet)
        if tree and any(pathlib.Path(tree).iterdir()):
            subprocess.run(["mcopy", "-s", "-p", "-Q", "-i", str(path),
                            *[str(p) for p in sorted(pathlib.Path(tree).iterdir())], "::/"],
                           **quiet)
    else:
        raise ValueError(f"no such file system: {fs}")
    return path


def staging_archive(tree, archive, files=()):
    """A gzip-compressed cpio archive that places tree at /tmp/build when it
    follows the board's initramfs: the staged tree, on the guest's tmpfs;
    and each (path on the board, file here) of files."""
    with tempfile.TemporaryDirectory(dir=archive.parent) as scratch:
        top = pathlib.Path(scratch)
        (top / "tmp").mkdir(mode=0o1777)
        os.chmod(top / "tmp", 0o1777)
        if tree is not None:
            # cp -a keeps every kind of entry (links, FIFOs) as it is.
            subprocess.run(["cp", "-a", str(tree), str(top / "tmp" / "build")], check=True)
        for on_board, here in files:
            target = top / on_board.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(here, target)
        if not write_archive(top, archive):
            raise BoardError("the staging archive could not be written")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def results_disk(path):
    """An empty disk at path, for the guest to write a manifest on."""
    with open(path, "wb") as image:
        image.truncate(RESULTS_SIZE)
    return path


def read_results(path, slot=0):
    """What the guest's write_manifest left on the results disk (in the
    slot-th MiB, where it wrote several): (entries, sha256) where entries
    maps each path below the tree to (kind, mode, uid, gid, size, link
    target or None) and sha256 maps each regular file to its digest."""
    with open(path, "rb") as disk:
        disk.seek(slot * RESULTS_SLOT)
        raw = disk.read(RESULTS_SLOT)
    text = raw.split(b"\0", 1)[0].decode("utf-8", "replace")
    if "== end" not in text:
        raise BoardError(f"the results disk holds no whole manifest: {text[:200]!r}")
    entries_text = text.split("== entries\n", 1)[1].split("== sha256\n", 1)[0]
    sha_text = text.split("== sha256\n", 1)[1].split("== end", 1)[0]
    entries = {}
    for line in entries_text.splitlines():
        kind, mode, uid, gid, size, name = line.split("|", 5)
        target = None
        if kind == "symbolic link":
            name, target = re.fullmatch(r"'(.*)' -> '(.*)'", name).groups()
        else:
            name = re.fullmatch(r"'?(.*?)'?", name).group(1)
        kind = {"regular file": "file", "regular empty file": "file", "directory": "dir",
                "symbolic link": "link"}.get(kind, kind)
        entries[name[1:]] = (kind, int(mode, 8), int(uid), int(gid), int(size), target)
    sha256 = {}
    for line in sha_text.splitlines():
        digest, name = line.split(None, 1)
        sha256[name[1:]] = digest
    return entries, sha256


def installed_tree(results, ignore=("lost+found",)):
    """What read_results() says the tree holds: {path: (kind, mode, uid, gid,
    sha256 or link target)}, paths relative and without the file system's
    own entries."""
    entries, digests = results
    found = {}
    for name, (kind, mode, uid, gid, _size, target) in entries.items():
        relative = name.lstrip("/")
        if relative.split("/")[0] in ignore:
            continue
        found[relative] = (kind, mode, uid, gid,
                           digests.get(name) if kind == "file" else target)
    return found


class Boot:
    """One boot of the board, from qemu's start until it ends."""

    def __init__(self, command, log):
        self._lines = []
        self._changed = threading.Condition()
        self._log = open(log, "w", encoding="utf-8", errors="replace")
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            stamp = time.monotonic()
            self._log.write(f"{stamp - self.started:9.3f} {line}\n")
            self._log.flush()
            with self._changed:
                self._lines.append((stamp, line))
                self._changed.notify_all()
        with self._changed:
            self._lines.append((time.monotonic(), None))
            self._changed.notify_all()

    @property
    def ended(self):
        return bool(self._lines) and self._lines[-1][1] is None

    def lines(self):
        return [line for _, line in self._lines if line is not None]

    def reports(self):
        """The guest's own lines, without their prefix, with when they came
        (host monotonic seconds)."""
        return [(stamp, line.split(PREFIX, 1)[1]) for stamp, line in self._lines
                if line is not None and PREFIX in line]

    def wait_for(self, pattern, timeout=120.0, start=0):
        """The first console line from index start matching the regular
        expression pattern, as (index, stamp, match), waiting for it."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        index = start
        with self._changed:
            while True:
                while index < len(self._lines):
                    stamp, line = self._lines[index]
                    if line is None:
                        raise BoardError(f"the board ended before {pattern!r}:\n"
                                         + "\n".join(self.lines()[-30:]))
                    found = regex.search(line)
                    if found:
                        return index, stamp, found
                    index += 1
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    self.kill()
                    raise BoardError(f"no {pattern!r} within {timeout:.0f} s:\n"
                                     + "\n".join(self.lines()[-30:]))
                self._changed.wait(remaining)

    def report(self, pattern, timeout=120.0):
        """The fields of the first guest report matching pattern (anchored
        at the report's start): its named groups and every key=value."""
        _, stamp, found = self.wait_for(re.escape(PREFIX) + pattern, timeout)
        fields = dict(re.findall(r"(\w+)=(\S*)", found.string.split(PREFIX, 1)[1]))
        fields.update({k: v for k, v in found.groupdict().items() if v is not None})
        fields["stamp"] = stamp
        return fields

    def kill(self):
        """Cuts the power: qemu ends at once, and only what the guest's
        kernel had written is on the disks."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def wait_end(self, timeout=120.0):
        """Waits for qemu to end by itself; its console must say why."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise BoardError(f"the board did not end within {timeout:.0f} s:\n"
                             + "\n".join(self.lines()[-30:]))
        self._reader.join(10)
        self._log.close()
        return self.process.returncode

    def wait_restarted(self, timeout=300.0):
        """Waits for the kernel's own restart line, then for qemu's end
        (-no-reboot); returns qemu's status."""
        self.wait_for(re.escape(RESTARTED), timeout)
        return self.wait_end(60)

    def wait_powered_down(self, timeout=300.0):
        """Waits for the kernel's power-down line, then for qemu's end;
        returns qemu's status."""
        self.wait_for(re.escape(POWERED_DOWN), timeout)
        return self.wait_end(60)

    def close(self):
        self.kill()
        self._reader.join(10)
        self._log.close()


class Board:
    """The board image and a place for one test's disks and logs."""

    def __init__(self, work, image=None):
        """work holds the test's disks and logs; image is the directory that
        testbed/board/image.py filled (KESTRUNE_BOARD_DIR by default)."""
        image = pathlib.Path(image or os.environ.get("KESTRUNE_BOARD_DIR", "build/armhf/board"))
        self.kernel = image / "uImage"
        self.initrd = image / "initrd.gz"
        for path in (self.kernel, self.initrd):
            if not path.exists():
                raise BoardError(f"{path} is missing: the board.image test builds it")
        if shutil.which("qemu-system-arm") is None:
            raise BoardError("qemu-system-arm is missing (scripts/test installs it)")
        self.work = pathlib.Path(work)
        self.work.mkdir(parents=True, exist_ok=True)
        self.boots = 0
        self._archives = {}

    def boot(self, mode, disks, staging=None, fs="ext4", mount_options=(), commit=None,
             logged=None, files=None, forward=None, **options):
        """Starts the board in mode with disks ({serial: image}) and the tree
        staging (a directory, or None) placed at /tmp/build; commit, when
        given, is how often in seconds the install tree's file system
        commits (ext4's journal, f2fs's checkpoints). logged maps a disk's
        serial to a file that records its writes (testbed/board/replay.py).
        files maps paths on the board to files here, placed there at boot;
        with forward, the board has a network device, and this machine's
        127.0.0.1:forward reaches its port 8080 (and nothing else).
        Other options reach the guest's start-up as kestrune.NAME=VALUE."""
        self.boots += 1
        name = f"boot{self.boots}-{mode}"
        initrd = self.work / f"{name}.initrd"
        # One archive per staged tree and files, made when first staged.
        placed = tuple(sorted((files or {}).items()))
        staged = self._archives.get((staging, placed))
        if staged is None:
            staged = self.work / f"staging{len(self._archives)}.cpio.gz"
            staging_archive(staging, staged, placed)
            self._archives[(staging, placed)] = staged
        with open(initrd, "wb") as out:
            for part in (self.initrd, staged):
                with open(part, "rb") as piece:
                    shutil.copyfileobj(piece, out)
        # cryptomgr.notests: the kernel's self-tests of its own ciphers and
        # hashes, which take the emulated processor about 2 s of every boot,
        # are left out; the algorithms themselves work as ever.
        append = ["console=ttyAMA0", "quiet", "panic=-1", "cryptomgr.notests=1",
                  "rdinit=/sbin/init", f"kestrune.mode={mode}", f"kestrune.fs={mount_type(fs)}"]
        if mount_options:
            append.append("kestrune.mountopts=" + ",".join(mount_options))
        if commit:
            append.append(f"kestrune.commit={commit}")
        append += [f"kestrune.{name}={value}" for name, value in options.items()]
        command = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-smp", "1",
                   "-m", "512", "-nodefaults", "-no-reboot", "-display", "none",
                   "-serial", "stdio", "-monitor", "none",
                   "-kernel", str(self.kernel), "-initrd", str(initrd),
                   "-append", " ".join(append),
                   "-device", "virtio-rng-device"]
        if forward:
            command += ["-netdev", f"user,id=net0,restrict=on,"
                                   f"hostfwd=tcp:127.0.0.1:{forward}-:8080",
                        "-device", "virtio-net-device,netdev=net0"]
        logged = logged or {}
        for index, (serial, image) in enumerate(disks.items()):
            if serial in logged:
                # A disk with a volatile write cache, as a device's flash
                # has: the guest sends flushes, and every write and flush
                # is recorded, in order, in the dm-log-writes format.
                pathlib.Path(logged[serial]).write_bytes(b"")
                command += ["-drive", f"if=none,id=disk{index},driver=blklogwrites,"
                                      f"file.driver=file,file.filename={image},"
                                      f"log.driver=file,log.filename={logged[serial]}",
                            "-device", f"virtio-blk-device,drive=disk{index},serial={serial},"
                                       "write-cache=on"]
                continue
            command += ["-drive", f"if=none,id=disk{index},file={image},format=raw,"
                                  "cache=directsync,aio=threads",
                        "-device", f"virtio-blk-device,drive=disk{index},serial={serial}"]
        return Boot(command, self.work / f"{name}.log")

    def check(self, disk, fs="ext4", mount_options=(), tamper=None):
        """Boots what the device runs after an update (with tamper, the
        install tree's file of that path changed by hand first) and returns
        a Checked: the page nginx serves, the access point, read_results()
        of what the install tree holds, and what the device's own check of
        its release (kestrune-check) said, with its exit status."""
        results = results_disk(self.work / "results.img")
        options = {"tamper": tamper} if tamper else {}
        boot = self.boot("check", {"install": disk, "results": results}, fs=fs,
                         mount_options=mount_options, **options)
        try:
            serves = boot.report(r"nginx serves")
            access_point = boot.report(r"hostapd AP-ENABLED")
            boot.report(r"manifest")
            status = int(boot.report(r"checker status")["status"])
            boot.wait_powered_down(120)
        finally:
            boot.close()
        said = [text[len("checker: "):] for _, text in boot.reports()
                if text.startswith("checker: ")]
        return Checked(serves, access_point, read_results(results), (status, said))
