#!/usr/bin/env python3
"""Builds the emulated board: a kernel and an initramfs.

    image.py [--bench | --swupdate] [--kernel SUITE] BOARD_DIR BUILD_DIR HELPER...

Everything comes from Debian's armhf packages, fetched through this
machine's own apt sources: the armmp kernel and just the modules the board
needs, and a root of busybox-static (init, the shell, reboot), nginx-light,
hostapd, iw, psmisc (killall), mount and kmod, unpacked without running
their maintainer scripts (mmdebstrap --variant=extract). The updater is
installed from the Debian package that cpack makes in BUILD_DIR (the armhf
build), since that is what ships; the board's own start-up and the
services' settings come from testbed/board/guest, and each HELPER is one of
the board's own tools built for it (board-reaper, board-checkpoint),
installed in /usr/bin. With --bench, the image also holds what the board
benchmark runs (bench/board_bench.py): GNU cp, rsync, and the tools that make the
install disk's file system afresh before each run. With --swupdate, it also
holds SWUpdate (Debian's swupdate), the device agent a fleet delivers
signed update files to. With --kernel SUITE (bullseye, bookworm or trixie),
the kernel and its modules come from that Debian release's armmp kernel,
fetched through the same apt sources with only the release changed, while
everything else stays this machine's release's.

Writes BOARD_DIR/uImage (the kernel, unpacked here: see unpacked_kernel())
and BOARD_DIR/initrd.gz. The unpacked packages and
the downloads are kept in BOARD_DIR and reused while the package list and
the apt sources stay the same; the initramfs is made again only when what
goes into it changed. Prints one line per step.
"""

import hashlib
import lzma
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = pathlib.Path(__file__).resolve().parent
from testbed.sandbox.harness import shell_vocabulary

GUEST = HERE / "guest"
ARCH = "armhf"
PACKAGES = ("busybox-static", "nginx-light", "hostapd", "iw", "psmisc", "mount", "kmod",
            "mtd-utils", "linux-image-armmp")
# The board's disks, network and radio, its file systems, and what those
# load on their own (the checksums ext4 and f2fs ask the crypto layer for,
# the compressors UBIFS sets up at its start); the raw NAND flash (nandsim)
# and UBI under UBIFS.
MODULES = ("virtio_mmio", "virtio_blk", "virtio-rng", "virtio_net", "ext4", "crc32c_generic",
           "f2fs", "crc32_generic", "vfat", "nls_cp437", "nls_ascii", "nls_iso8859-1",
           "nls_utf8", "mac80211_hwsim", "nandsim", "ubi", "ubifs", "zstd", "deflate")
# The programs the board runs, as the packages lay them out; each takes the
# libraries it needs along.
PROGRAMS = ("bin/busybox", "usr/sbin/nginx", "usr/sbin/hostapd", "sbin/iw", "usr/bin/killall",
            "bin/mount", "bin/kmod", "sbin/modprobe", "usr/sbin/ubiattach", "usr/sbin/ubidetach",
            "usr/sbin/ubimkvol")
# What the board benchmark adds: the contenders and the file systems' tools.
BENCH_PACKAGES = ("coreutils", "rsync", "e2fsprogs", "f2fs-tools", "dosfstools")
BENCH_PROGRAMS = ("bin/cp", "usr/bin/rsync", "sbin/mke2fs", "sbin/mkfs.ext4", "sbin/mkfs.f2fs",
                  "sbin/mkfs.fat", "sbin/mkfs.vfat")
BENCH_GUEST = HERE.parent.parent / "bench" / "board_guest.sh"
# What each variant of the image adds to it: packages, the programs they
# bring, and files of the guest's (path in the image, file here). The bench
# image holds what the board benchmark runs; the swupdate image holds
# SWUpdate, a fleet's device agent, whose libraries (ICU's data among them,
# through libarchive and libxml2) make the initramfs three times as large,
# so the other boots do without.
VARIANTS = {
    None: ((), (), ()),
    "bench": (BENCH_PACKAGES, BENCH_PROGRAMS, (("etc/board/bench", BENCH_GUEST),)),
    "swupdate": (("swupdate",), ("usr/bin/swupdate",), ()),
}
APT_SOURCES = pathlib.Path("/etc/apt/sources.list.d/debian.sources")
# The Debian releases whose armmp kernel the board can boot: (the release's
# number, its kernel's version).
KERNEL_SUITES = {"bullseye": ("11", "5.10"), "bookworm": ("12", "6.1"),
                 "trixie": ("13", "6.12")}
# Where the unpacked kernel runs: 0x8000 above a physical base that must be
# 2 MiB aligned. The virt machine's RAM starts at 0x40000000, but a kernel
# that QEMU places right there stops early in its start (in a loop through
# its exception vectors); 2 MiB higher it boots, and reports the same
# memory as when its zImage unpacks it.
KERNEL_LOAD = 0x40000000 + (2 << 20) + 0x8000


STARTED = time.monotonic()


def step(text):
    """Says what the image's making does next, after the seconds it has
    taken so far, so that a long step is never a silent one."""
    print(f"board image: [{time.monotonic() - STARTED:3.0f} s] {text}", flush=True)


def digest(*parts):
    hasher = hashlib.sha256()
    for part in parts:
        hasher.update(part if isinstance(part, bytes) else str(part).encode())
        hasher.update(b"\0")
    return hasher.hexdigest()


def suite():
    for line in pathlib.Path("/etc/os-release").read_text().splitlines():
        if line.startswith("VERSION_CODENAME="):
            return line.split("=", 1)[1].strip('"')
    raise SystemExit("board image: /etc/os-release names no release")


def apt_sources():
    """The machine's own apt sources, as mmdebstrap takes them: a file."""
    if APT_SOURCES.exists():
        return APT_SOURCES
    legacy = pathlib.Path("/etc/apt/sources.list")
    if legacy.exists():
        return legacy
    raise SystemExit("board image: this machine has no apt sources to fetch the board's "
                     "packages from")


def sources_for(release, board):
    """The machine's apt sources with its release's name changed to
    release's (bookworm-updates to trixie-updates, and so on), written
    beside the board as mmdebstrap takes them, in the machine's own form."""
    sources = apt_sources()
    if release == suite():
        return sources
    text = re.sub(rf"\b{re.escape(suite())}(?=[-\s]|$)", release, sources.read_text(),
                  flags=re.MULTILINE)
    # Only the release and its updates: the kernel of its last point
    # release is the one the board boots (the security archive is not
    # reachable for every release here).
    text = re.sub(rf"[ \t]*\b{re.escape(release)}-security\b", "", text)
    text = "\n\n".join(stanza for stanza in text.split("\n\n")
                        if re.search(r"^(Suites:[ \t]*\S|deb\s)", stanza, re.MULTILINE))
    written = board / f"{release}{''.join(sources.suffixes) or '.list'}"
    written.write_text(text)
    return written


def unpack_packages(board, packages, release=None, name="root"):
    """The board's packages (from release, this machine's own by
    default), unpacked into board/NAME, and the downloads kept in
    board-packages beside board, which every image made beside it shares
    (the board's, the SWUpdate board's, the benchmark's, the other
    kernels'). Reused while the packages and sources stay."""
    release = release or suite()
    root, debs = board / name, board.parent / "board-packages"
    sources = sources_for(release, board)
    stamp = digest(ARCH, release, packages, sources.read_bytes())
    stamp_file = board / f"{name}.stamp"
    if stamp_file.exists() and stamp_file.read_text() == stamp:
        step(f"packages unpacked before, kept ({root})")
        return root
    shutil.rmtree(root, ignore_errors=True)
    debs.mkdir(parents=True, exist_ok=True)
    before = {p.name for p in debs.glob("*.deb")}
    step(f"fetching {', '.join(packages)} and what they need for {ARCH} through {sources}, "
         "and unpacking them (mmdebstrap, its phases below; seconds to minutes, by the link)")
    begun = time.monotonic()
    archives = "/var/cache/apt/archives"
    # mmdebstrap says each of its phases ("I: ...") as it starts it, so a
    # slow download is never a silent one.
    with subprocess.Popen(
            ["mmdebstrap", "--variant=extract", "--mode=chrootless", f"--architectures={ARCH}",
             f"--include={','.join(packages)}", "--skip=cleanup/apt/cache",
             f"--setup-hook=mkdir -p \"$1{archives}\" && cp {debs}/. \"$1{archives}\" -r",
             f"--extract-hook=cp \"$1\"{archives}/*.deb {debs}/ && rm -rf \"$1\"{archives}",
             "--dpkgopt=path-exclude=/usr/share/doc/*", "--dpkgopt=path-exclude=/usr/share/man/*",
             "--dpkgopt=path-exclude=/usr/share/locale/*",
             release, str(root), str(sources)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) as fetch:
        said = []
        for line in fetch.stderr:
            said.append(line.rstrip("\n"))
            if line.startswith("I: "):
                step("  mmdebstrap: " + line[3:].strip())
    if fetch.returncode != 0:
        errors = [line for line in said if line.startswith("E:")]
        raise SystemExit("board image: the board's packages could not be fetched from this "
                         f"machine's apt sources ({sources}): "
                         + (errors[0] if errors else "\n".join(said)[-300:]))
    fetched = [p for p in debs.glob("*.deb") if p.name not in before]
    step(f"fetched {len(fetched)} packages, {sum(p.stat().st_size for p in fetched) / 1e6:.1f} MB, "
         f"in {time.monotonic() - begun:.0f} s")
    stamp_file.write_text(stamp)
    return root


def modules_of(root):
    """Where root's kernel modules are: lib/modules, or usr/lib/modules
    where the release has merged /usr into its packages (Debian 13)."""
    for below in ("lib/modules", "usr/lib/modules"):
        if (root / below).is_dir():
            return root / below
    raise SystemExit(f"board image: {root} holds no kernel modules")


def kernel_version(root):
    versions = sorted(p.name for p in modules_of(root).iterdir())
    if len(versions) != 1:
        raise SystemExit(f"board image: expected one armmp kernel, found {versions}")
    return versions[0]


def module_bytes(path):
    """A module's contents, unpacked where the kernel's package compressed
    it (Debian 13's are .ko.xz)."""
    data = path.read_bytes()
    return lzma.decompress(data) if path.name.endswith(".xz") else data


def module_files(root, version):
    """The modules the board needs, with everything they depend on, as paths
    below lib/modules/VERSION."""
    base = modules_of(root) / version
    by_name = {}
    for path in [*base.rglob("*.ko"), *base.rglob("*.ko.xz")]:
        by_name[path.name.split(".ko")[0].replace("-", "_")] = path
    wanted, queue = set(), [name.replace("-", "_") for name in MODULES]
    while queue:
        name = queue.pop()
        if name in wanted:
            continue
        if name not in by_name:
            raise SystemExit(f"board image: the kernel has no module {name}")
        wanted.add(name)
        info = module_bytes(by_name[name])
        depends = re.search(rb"\0depends=([^\0]*)\0", info)
        if depends and depends.group(1):
            queue += [d.decode().replace("-", "_") for d in depends.group(1).split(b",")]
    return sorted(by_name[name].relative_to(base) for name in wanted)


def needed_libraries(root, program):
    """The shared libraries program needs, with theirs, as paths in root."""
    found, queue = [], [program]
    while queue:
        path = queue.pop()
        text = subprocess.run(["readelf", "-d", "-l", str(path)], check=True,
                              capture_output=True, text=True).stdout
        names = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", text)
        interpreter = re.search(r"Requesting program interpreter: /([^\]]+)\]", text)
        # The program loader is looked for at the path the program names.
        if interpreter and root / interpreter.group(1) not in found:
            found.append(root / interpreter.group(1))
        for name in names:
            for directory in ("lib/arm-linux-gnueabihf", "usr/lib/arm-linux-gnueabihf", "lib"):
                candidate = root / directory / name
                if candidate.exists():
                    if candidate not in found:
                        found.append(candidate)
                        queue.append(candidate.resolve())
                    break
            else:
                raise SystemExit(f"board image: {path} needs {name}, which no package gave")
    return found


def place(source, target):
    """Copies source to target, keeping a link a link, making parents."""
    target.parent.mkdir(parents=True, exist_ok=True)
    if source.is_symlink():
        if target.is_symlink() or target.exists():
            target.unlink()
        target.symlink_to(os.readlink(source))
    else:
        shutil.copy2(source, target)


def unpacked_kernel(zimage, target):
    """Writes to target the kernel that zimage (Debian's armmp zImage, which
    unpacks itself) holds, unpacked, as a legacy U-Boot image that QEMU
    loads at KERNEL_LOAD. Unpacking its 20 MB of XZ takes the emulated
    processor 2 to 3 s of every boot; here it takes a fraction of a second,
    once."""
    data = zimage.read_bytes()
    for found in re.finditer(rb"\xfd7zXZ\0", data):
        try:
            image = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[found.start():])
        except lzma.LZMAError:
            continue
        break
    else:
        raise SystemExit(f"board image: {zimage} holds no XZ-compressed kernel")

    def header(checksum):
        # ih_magic, ih_hcrc, ih_time, ih_size, ih_load, ih_ep, ih_dcrc,
        # ih_os (Linux), ih_arch (ARM), ih_type (kernel), ih_comp (none),
        # ih_name.
        return struct.pack(">7I4B32s", 0x27051956, checksum, 0, len(image), KERNEL_LOAD,
                           KERNEL_LOAD, zlib.crc32(image), 5, 2, 2, 0, b"kestrune board")
    target.write_bytes(header(zlib.crc32(header(0))) + image)


def lay_out(root, kernel_root, tree, updater_deb, helpers, variant):
    """The initramfs's files in tree: the programs and their libraries, the
    modules (from kernel_root), the updater's package, and the board's own
    start-up."""
    _, programs, guest_files = VARIANTS[variant]
    shutil.rmtree(tree, ignore_errors=True)
    tree.mkdir(parents=True)
    for program in PROGRAMS + programs:
        source = root / program
        place(source, tree / program)
        if source.is_symlink():
            continue
        for library in needed_libraries(root, source):
            place(library, tree / library.relative_to(root))
            if library.is_symlink():
                target = library.resolve()
                place(target, tree / target.relative_to(root.resolve()))
    # The settings the services read from their packages.
    for path in ("etc/nginx/mime.types", "etc/iproute2"):
        source = root / path
        if source.is_dir():
            shutil.copytree(source, tree / path, symlinks=True)
        else:
            place(source, tree / path)

    version = kernel_version(kernel_root)
    modules, packaged = tree / "lib" / "modules" / version, modules_of(kernel_root) / version
    for relative in module_files(kernel_root, version):
        place(packaged / relative, modules / relative)
    for name in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
        place(packaged / name, modules / name)
    subprocess.run(["depmod", "-b", str(tree), version], check=True)

    subprocess.run(["dpkg-deb", "-x", str(updater_deb), str(tree)], check=True)
    shutil.rmtree(tree / "usr" / "share" / "man", ignore_errors=True)
    for helper in helpers:
        place(helper, tree / "usr" / "bin" / helper.name)

    (tree / "sbin").mkdir(exist_ok=True)
    (tree / "sbin" / "init").symlink_to("/bin/busybox")
    for directory in ("dev", "proc", "sys", "tmp", "run", "mnt", "opt/kestrune", "root",
                      "var/log"):
        (tree / directory).mkdir(parents=True, exist_ok=True)
    os.chmod(tree / "tmp", 0o1777)
    shutil.copytree(GUEST, tree / "etc" / "board", symlinks=True)
    (tree / "etc" / "board" / "harness.sh").write_text(shell_vocabulary())
    for name in ("inittab", "passwd", "group"):
        os.replace(tree / "etc" / "board" / name, tree / "etc" / name)
    os.replace(tree / "etc" / "board" / "sh", tree / "bin" / "sh")
    for on_board, here in guest_files:
        place(here, tree / on_board)
    return version


def build(board, updater_deb, helpers, variant=None, kernel_release=None):
    packages, _, guest_files = VARIANTS[variant]
    board.mkdir(parents=True, exist_ok=True)
    root = unpack_packages(board, PACKAGES + packages)
    kernel_root = root
    if kernel_release not in (None, suite()):
        kernel_root = unpack_packages(board, ("linux-image-armmp",), kernel_release, "kernel")
    version = kernel_version(kernel_root)
    guest = sorted(GUEST.rglob("*")) + [here for _, here in guest_files]
    inputs = digest((board / "root.stamp").read_text(),
                    *([(board / "kernel.stamp").read_text()] if kernel_root != root else []),
                    package_contents(updater_deb),
                    *[helper.read_bytes() for helper in helpers],
                    (HERE / "image.py").read_bytes(), shell_vocabulary().encode(),
                    *[(p.name, p.stat().st_mode, p.read_bytes()) for p in guest if p.is_file()])
    stamp = board / "initrd.stamp"
    kernel, initrd = board / "uImage", board / "initrd.gz"
    if stamp.exists() and stamp.read_text() == inputs and initrd.exists() and kernel.exists():
        step(f"initramfs unchanged, kept ({initrd})")
        return
    # Boots that are running read the kernel and the initramfs while a new
    # one is made: each is written beside its name and then takes it, so
    # that a boot reads the old one or the new one, whole.
    step(f"unpacking kernel {version} and making the initramfs (seconds)")
    unpacked_kernel(kernel_root / "boot" / f"vmlinuz-{version}", kernel.with_suffix(".new"))
    os.replace(kernel.with_suffix(".new"), kernel)
    tree = board / "initramfs"
    lay_out(root, kernel_root, tree, updater_deb, helpers, variant)
    if not write_archive(tree, initrd.with_suffix(".new"), owner="0:0"):
        raise SystemExit("board image: the initramfs could not be written")
    os.replace(initrd.with_suffix(".new"), initrd)
    stamp.write_text(inputs)
    step(f"kernel {version}, initramfs {initrd.stat().st_size / 1e6:.1f} MB ({initrd})")


def write_archive(top, archive, owner=None):
    """Writes everything below top, as the kernel unpacks an initramfs
    (gzip-compressed newc cpio), to archive, the owners given as owner
    ("uid:gid") or kept; true when it worked."""
    files = subprocess.run(["find", ".", "-mindepth", "1"], cwd=top, check=True,
                           capture_output=True).stdout
    with open(archive, "wb") as out:
        cpio = subprocess.Popen(["cpio", "--quiet", "-o", "-H", "newc",
                                 *(["-R", owner] if owner else [])], cwd=top,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        gzip = subprocess.Popen(["gzip", "-1", "-n"], stdin=cpio.stdout, stdout=out)
        cpio.stdout.close()
        cpio.communicate(files)
        return gzip.wait() == 0 and cpio.returncode == 0


def package(board, build_dir):
    """The updater's Debian package, made by cpack from the armhf build."""
    out = board / "package"
    step("making the updater's Debian package from the armhf build (cpack)")
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run(["cpack", "-G", "DEB", "-B", str(out), "--config",
                    str(build_dir / "CPackConfig.cmake")], cwd=build_dir, check=True,
                   stdout=subprocess.DEVNULL)
    debs = list(out.glob(f"kestrune-update_*_{ARCH}.deb"))
    if len(debs) != 1:
        raise SystemExit(f"board image: cpack made {[p.name for p in debs]} in {out}")
    return debs[0]


def package_contents(deb):
    """What the package installs, name, mode and bytes of each file: cpack
    stamps a package with the time it was made, so its own bytes change at
    every build."""
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run(["dpkg-deb", "-x", str(deb), scratch], check=True)
        top = pathlib.Path(scratch)
        return [(str(p.relative_to(top)), p.lstat().st_mode,
                 p.read_bytes() if p.is_file() and not p.is_symlink() else b"")
                for p in sorted(top.rglob("*"))]


def missing_tools():
    return [tool for tool in ("mmdebstrap", "cpio", "depmod", "dpkg-deb", "readelf", "cpack")
            if shutil.which(tool) is None]


def main(argv):
    variant = kernel_release = None
    if argv[1:2] in (["--bench"], ["--swupdate"]):
        variant = argv[1][2:]
        argv = argv[:1] + argv[2:]
    if argv[1:2] == ["--kernel"] and len(argv) > 2:
        kernel_release = argv[2]
        argv = argv[:1] + argv[3:]
        if kernel_release not in KERNEL_SUITES:
            raise SystemExit(f"board image: no kernel from {kernel_release!r}; one of "
                             f"{', '.join(KERNEL_SUITES)}")
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    missing = missing_tools()
    if missing:
        raise SystemExit(f"board image: {', '.join(missing)} missing (scripts/test installs "
                         "what the board needs)")
    board, build_dir, *helpers = (pathlib.Path(arg).resolve() for arg in argv[1:])
    board.mkdir(parents=True, exist_ok=True)
    build(board, package(board, build_dir), helpers, variant, kernel_release)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
