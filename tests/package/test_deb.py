"""The install layout and the Debian package of one build tree.

Runs `cmake --install` and `cpack` on the build tree that KESTRUNE_BUILD_DIR
names, then reads the results the way a user would: dpkg-deb --info and
--contents, and the files unpacked from the package.
"""

import gzip
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = pathlib.Path(os.environ["KESTRUNE_BUILD_DIR"])
ARCH = os.environ["KESTRUNE_DEB_ARCH"]
STATIC = os.environ.get("KESTRUNE_STATIC") == "1"
READELF = os.environ.get("KESTRUNE_READELF") or "readelf"
SOURCE = pathlib.Path(__file__).resolve().parents[2]
MAN_PAGE = SOURCE / "doc" / "kestrune-update.8"
MACHINES = {"armhf": "ARM", "armel": "ARM", "amd64": "Advanced Micro Devices X86-64", "arm64": "AArch64"}


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs).stdout


def unpacked_changelog(deb, scratch):
    """The package's changelog, extracted on its own."""
    target = scratch / "changelog"
    run("dpkg-deb", "--extract", str(deb), str(target))
    return target / "usr" / "share" / "doc" / "kestrune-update" / "changelog.gz"


class PackagedFiles(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="kestrune-package-"))
        self.addCleanup(shutil.rmtree, self.scratch)

    def assertUpdaterBinary(self, path):
        header = run(READELF, "--file-header", "--program-headers", "--section-headers", str(path))
        self.assertIn(f"Machine:                           {MACHINES[ARCH]}", header)
        self.assertNotIn(".symtab", header, "the binary is stripped")
        if STATIC:
            self.assertNotIn("INTERP", header, "the board's binary is static")
            self.assertNotIn("(NEEDED)", run(READELF, "--dynamic", str(path)))
        if ARCH == "armhf":
            self.assertIn("hard-float ABI", header)
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0o755)

    def assertManPage(self, path):
        with gzip.open(path, "rb") as page:
            self.assertEqual(page.read(), MAN_PAGE.read_bytes())
        rendered = subprocess.run(
            ["man", "--warnings", "-l", str(path)], capture_output=True, text=True,
            env={**os.environ, "MANWIDTH": "80"}, check=True)
        self.assertEqual(rendered.stderr, "", "the manual page renders without warnings")
        # Bold and underlined text comes as overstrikes: "X\bX", "_\bX".
        text = re.sub(".\b", "", rendered.stdout)
        sections = re.findall(r"^([A-Z][A-Z ]+)$", text, re.MULTILINE)
        self.assertEqual(sections, [
            "NAME", "SYNOPSIS", "DESCRIPTION", "STAGED ENTRIES", "INSTALLED NAMES",
            "THE RELEASE", "POWER CUTS", "SIGNALS", "OPTIONS", "ENVIRONMENT", "FILES", "SECURITY",
            "EXIT STATUS", "NOTES", "SEE ALSO"])
        self.assertIn("killall nginx", text)
        # It stands on its own on a device, where the project is not.
        for elsewhere in ("README", "scripts/"):
            self.assertNotIn(elsewhere, text)
        # man -k and whatis read the NAME section as lexgrog does.
        self.assertEqual(run("lexgrog", str(path)).strip(),
                         f'{path}: "kestrune-update - install a staged software tree on '
                         'the device and reboot"')

    def assertChecker(self, prefix):
        """The device's checker, as the project holds it, and its manual
        page, which man renders without a warning."""
        checker = prefix / "sbin" / "kestrune-check"
        self.assertEqual(checker.read_bytes(), (SOURCE / "device" / "kestrune-check").read_bytes())
        self.assertEqual(os.stat(checker).st_mode & 0o7777, 0o755)
        page = prefix / "share" / "man" / "man8" / "kestrune-check.8.gz"
        with gzip.open(page, "rb") as text:
            self.assertEqual(text.read(), (SOURCE / "doc" / "kestrune-check.8").read_bytes())
        rendered = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True,
                                  text=True, env={**os.environ, "MANWIDTH": "80"}, check=True)
        self.assertEqual(rendered.stderr, "")
        self.assertIn("installed whole", rendered.stdout)

    def test_install_lays_out_the_programs_the_boot_step_and_the_manual_pages(self):
        prefix = self.scratch / "prefix"
        run("cmake", "--install", str(BUILD), "--prefix", str(prefix), "--strip")
        installed = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file())
        self.assertEqual(installed, sorted([
            "sbin/kestrune-update", "share/man/man8/kestrune-update.8.gz",
            "sbin/kestrune-check", "share/man/man8/kestrune-check.8.gz",
            "sbin/kestrune-finish", "share/man/man8/kestrune-finish.8.gz",
            "lib/systemd/system/kestrune-finish.service", "etc/init.d/kestrune-finish",
            "share/doc/kestrune-update/copyright", "share/doc/kestrune-update/changelog.gz",
            *(["share/lintian/overrides/kestrune-update"] if STATIC else [])]))
        for program in ("kestrune-update", "kestrune-finish"):
            self.assertUpdaterBinary(prefix / "sbin" / program)
        self.assertManPage(prefix / "share" / "man" / "man8" / "kestrune-update.8.gz")
        self.assertChecker(prefix)

    def test_debian_package_holds_the_programs_the_boot_step_and_the_manual_pages(self):
        out = self.scratch / "out"
        run("cpack", "-G", "DEB", "-B", str(out), "--config", str(BUILD / "CPackConfig.cmake"),
            cwd=BUILD)
        packages = list(out.glob("*.deb"))
        self.assertEqual([p.name for p in packages], [f"kestrune-update_0.1.0_{ARCH}.deb"])
        deb = packages[0]

        fields = dict(line.split(": ", 1) for line in
                      run("dpkg-deb", "--show", "--showformat",
                          "Package: ${Package}\nVersion: ${Version}\n"
                          "Architecture: ${Architecture}\nSection: ${Section}\n"
                          "Maintainer: ${Maintainer}\nDepends: ${Depends}\n",
                          str(deb)).splitlines())
        self.assertEqual(fields["Package"], "kestrune-update")
        self.assertEqual(fields["Version"], "0.1.0")
        self.assertEqual(fields["Architecture"], ARCH)
        self.assertEqual(fields["Section"], "admin")
        self.assertNotEqual(fields["Maintainer"], "")
        depends = {d.split()[0] for d in fields["Depends"].split(", ") if d}
        if STATIC:
            self.assertEqual(depends, set(), "the static build depends on nothing")
        else:
            self.assertTrue({"libc6", "libstdc++6"} <= depends, fields["Depends"])
        # The description as Debian's tools read it: a summary line, then
        # the extended text, each of its lines after exactly one space.
        description = run("dpkg-deb", "--field", str(deb), "Description").rstrip("\n")
        summary, *extended = description.split("\n")
        self.assertEqual(summary, "one-shot updater that installs a staged software tree "
                                  "and reboots")
        self.assertGreater(len(extended), 1)
        for line in extended:
            self.assertRegex(line, r"^ \S", "an extended line starts with one space")
        self.assertNotIn(summary, " ".join(extended), "the summary is not repeated")
        # The package's changelog names the version the package has.
        with gzip.open(unpacked_changelog(deb, self.scratch), "rt") as changelog:
            self.assertEqual(run("dpkg-parsechangelog", "--show-field", "Version", "-l", "-",
                                 input=changelog.read()).strip(), fields["Version"])

        contents = {}
        for line in run("dpkg-deb", "--contents", str(deb)).splitlines():
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            contents[name] = (mode, owner)
        files = {name: entry for name, entry in contents.items() if not name.endswith("/")}
        self.assertEqual(files, {
            "./usr/sbin/kestrune-update": ("-rwxr-xr-x", "root/root"),
            "./usr/share/man/man8/kestrune-update.8.gz": ("-rw-r--r--", "root/root"),
            "./usr/sbin/kestrune-check": ("-rwxr-xr-x", "root/root"),
            "./usr/share/man/man8/kestrune-check.8.gz": ("-rw-r--r--", "root/root"),
            "./usr/sbin/kestrune-finish": ("-rwxr-xr-x", "root/root"),
            "./usr/share/man/man8/kestrune-finish.8.gz": ("-rw-r--r--", "root/root"),
            "./usr/lib/systemd/system/kestrune-finish.service": ("-rw-r--r--", "root/root"),
            "./etc/init.d/kestrune-finish": ("-rwxr-xr-x", "root/root"),
            "./usr/share/doc/kestrune-update/copyright": ("-rw-r--r--", "root/root"),
            "./usr/share/doc/kestrune-update/changelog.gz": ("-rw-r--r--", "root/root"),
            **({"./usr/share/lintian/overrides/kestrune-update": ("-rw-r--r--", "root/root")}
               if STATIC else {}),
        })
        for name, (mode, owner) in contents.items():
            if name.endswith("/"):
                self.assertEqual((mode, owner), ("drwxr-xr-x", "root/root"), name)

        unpacked = self.scratch / "unpacked"
        run("dpkg-deb", "--extract", str(deb), str(unpacked))
        for program in ("kestrune-update", "kestrune-finish"):
            self.assertUpdaterBinary(unpacked / "usr" / "sbin" / program)
        self.assertManPage(unpacked / "usr" / "share" / "man" / "man8" / "kestrune-update.8.gz")
        self.assertChecker(unpacked / "usr")
        # The boot step's init script is the package's configuration, and
        # its scripts register it, as Debian's helpers would.
        control = self.scratch / "control"
        run("dpkg-deb", "--control", str(deb), str(control))
        self.assertEqual((control / "conffiles").read_text(), "/etc/init.d/kestrune-finish\n")
        self.assertIn("update-rc.d kestrune-finish defaults", (control / "postinst").read_text())

        # Debian's package checker finds nothing to say: no error, no
        # warning, nothing pedantic (the one override, for the static board
        # builds, says why in the package).
        checked = subprocess.run(["lintian", "--pedantic", "--info", str(deb)],
                                 capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout.strip()), (0, ""), checked.stderr)


if __name__ == "__main__":
    unittest.main()
