"""scripts/make-swu as a command-line tool: its help, one line with status 2
for each bad input, keys that sign an update file the board's SWUpdate
accepts (the board tests install one signed with them), and the release an
update file carries: its manifest, the tree laid out as the device
extracts it, and only what changed since a base release."""

import os
import pathlib
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from refusals import assert_each_refused
from testbed.release import CHECKER as CHECK

REPO = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = REPO / "scripts" / "make-swu"
USAGE = ("usage: scripts/make-swu --key KEY.pem --cert CERT.pem [--version V] [--hardware REV]\n"
         "                        [--base SHA256SUMS] STAGING_DIR OUT.swu\n"
         "       scripts/make-swu stage [--version V] STAGING_DIR DEST_DIR\n"
         "       scripts/make-swu keys DIR [NAME]")



def make_swu(*args):
    """(status, standard output, standard error) of one run."""
    result = subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True,
                            timeout=120)
    return result.returncode, result.stdout, result.stderr


def openssl(*args):
    return subprocess.run(["openssl", *map(str, args)], capture_output=True, text=True,
                          check=True).stdout


class MakeSwuTest(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="make-swu-test-"))
        self.addCleanup(shutil.rmtree, self.scratch)

    def test_help_says_what_it_needs_and_makes(self):
        for flag in ("-h", "--help", "--key k --help"):
            with self.subTest(flag):
                status, out, err = make_swu(*flag.split())
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith(USAGE + "\n"), out)
                for words in ("STAGING_DIR", "OUT.swu", "codeSigning", "emailProtection",
                              "swupdate -k", "keys DIR", "Examples:"):
                    self.assertIn(words, out)

    def test_each_bad_input_is_one_line_with_status_2(self):
        tree = self.scratch / "tree"
        tree.mkdir()
        missing = self.scratch / "missing.key"
        cases = [
            (["--bogus"], "make-swu: unknown option --bogus", True),
            ([tree], "make-swu: a staging directory and an output file, got 1 arguments", True),
            ([tree, "out.swu"], "make-swu: a signed update needs --key and --cert", False),
            (["--key", missing, "--cert", missing, tree, "out.swu"],
             f"make-swu: {missing} is not readable", False),
            (["--key"], "make-swu: --key needs a file", False),
            (["keys"], "make-swu: keys needs a directory, and at most a name", True),
            (["keys", self.scratch, "a/b"],
             "make-swu: a/b has characters a file name should not hold", False),
            (["stage", tree], "make-swu: stage takes a staging directory and a directory to "
             "make, got 1 arguments", True),
            (["stage", "--key", missing, tree, self.scratch / "out"],
             "make-swu: stage lays out a tree: it takes no --key, --cert or --base", True),
            (["stage", tree, tree], f"make-swu: {tree} exists already; stage makes it", False),
            (["--key", missing, "--cert", missing, "--base", missing, tree, "out.swu"],
             f"make-swu: {missing} is not readable", False),
            (["stage", self.scratch / "outward", self.scratch / "out"],
             f"make-swu: ./link leads out of the tree (to {REPO}/README.md): the device would "
             "install whatever is there", False),
        ]
        (self.scratch / "outward").mkdir()
        os.symlink(REPO / "README.md", self.scratch / "outward" / "link")
        assert_each_refused(self, make_swu, cases, USAGE)

    def test_keys_make_an_authority_and_a_signer_it_certifies(self):
        keys = self.scratch / "keys"
        status, out, err = make_swu("keys", keys, "fleet")
        self.assertEqual((status, err), (0, ""))
        self.assertIn(f"{keys}/fleet-ca.pem", out)
        self.assertEqual(sorted(path.name for path in keys.iterdir()),
                         ["fleet-ca.key", "fleet-ca.pem", "fleet-signer.key", "fleet-signer.pem"])
        for private in ("fleet-ca.key", "fleet-signer.key"):
            self.assertEqual((keys / private).stat().st_mode & 0o777, 0o600, private)
        self.assertIn(": OK", openssl("verify", "-CAfile", keys / "fleet-ca.pem",
                                      keys / "fleet-signer.pem"))
        usages = openssl("x509", "-in", keys / "fleet-signer.pem", "-noout", "-ext",
                         "extendedKeyUsage")
        self.assertIn("Code Signing, E-mail Protection", usages)
        # A key is never made over another.
        before = (keys / "fleet-ca.key").read_bytes()
        status, _, err = make_swu("keys", keys, "fleet")
        self.assertEqual((status, err.strip()),
                         (2, f"make-swu: {keys}/fleet-ca.pem exists already; keys are never "
                             "overwritten"))
        self.assertEqual((keys / "fleet-ca.key").read_bytes(), before)
        # The key and the certificate given the wrong way round: each is
        # named for what it lacks, before openssl says anything.
        tree = self.scratch / "tree"
        tree.mkdir()
        key, cert = keys / "fleet-signer.key", keys / "fleet-signer.pem"
        for given, said in (
                (["--key", cert, "--cert", cert],
                 f"make-swu: {cert} holds no private key (a certificate?): --key takes the "
                 "signer's key, as make-swu keys makes it (NAME-signer.key)"),
                (["--key", key, "--cert", key],
                 f"make-swu: {key} holds no certificate (a key?): --cert takes the signer's "
                 "certificate (NAME-signer.pem)")):
            with self.subTest(given=given):
                status, out, err = make_swu(*given, tree, self.scratch / "out.swu")
                self.assertEqual((status, out, err.strip()), (2, "", said))


    def release(self):
        """A release's tree: files, a link to one of them, a link to a
        directory, a FIFO and one of the updater's own names."""
        tree = self.scratch / "release-2.0"
        (tree / "www").mkdir(parents=True)
        (tree / "bin").mkdir()
        (tree / "www" / "index.html").write_text("<h1>2.0</h1>\n")
        (tree / "bin" / "app").write_text("#!/bin/sh\necho 2.0\n")
        os.chmod(tree / "bin" / "app", 0o775)
        os.symlink("www/index.html", tree / "current.html")
        os.symlink("www", tree / "site")
        os.mkfifo(tree / "control")
        (tree / ".kestrune-update-copy").write_text("never installed")
        return tree

    def test_stage_lays_out_the_release_with_its_manifest(self):
        tree = self.release()
        staged = self.scratch / "staged"
        status, out, err = make_swu("stage", "--version", "2.0", tree, staged)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, f"make-swu: {staged}: release 2.0, 3 files, as the device "
                              "extracts it\n")
        manifest = staged / ".kestrune-release"
        self.assertEqual((manifest / "version").read_text(), "2.0\n")
        listed = [line.split("  ", 1)[1] for line in
                  (manifest / "sha256sums").read_text().splitlines()]
        self.assertEqual(listed, ["./bin/app", "./current.html", "./www/index.html"])
        for path in staged.rglob("*"):
            info = path.lstat()
            if not path.is_symlink():
                self.assertEqual(info.st_mode & 0o022, 0, path)
            if os.geteuid() == 0:
                self.assertEqual((info.st_uid, info.st_gid), (0, 0), path)
        # The staged files with their manifest: what kestrune-check reads.
        checked = subprocess.run([str(CHECK), "--release", str(manifest), str(tree)],
                                 capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout),
                         (0, "release 2.0 installed whole (3 files)\n"))

    def test_update_file_from_a_base_carries_only_what_changed(self):
        keys = self.scratch / "keys"
        make_swu("keys", keys)
        tree = self.release()
        base = self.scratch / "release-2.0.sha256sums"
        base.write_text(subprocess.run([str(CHECK), "--list", str(tree)], capture_output=True,
                                       text=True, check=True).stdout)
        (tree / "www" / "index.html").write_text("<h1>2.1</h1>\n")
        (tree / "bin" / "new").write_text("new in 2.1\n")
        signing = ["--key", keys / "kestrune-signer.key", "--cert", keys / "kestrune-signer.pem"]
        for name, extra, files in (
                ("whole", [], {"bin/app", "current.html", "www/index.html", "bin/new"}),
                ("from its base", ["--base", base], {"current.html", "www/index.html",
                                                      "bin/new"})):
            with self.subTest(name):
                swu = self.scratch / f"{name.replace(' ', '-')}.swu"
                status, out, err = make_swu(*signing, "--version", "2.1", *extra, tree, swu)
                self.assertEqual((status, err), (0, ""))
                self.assertIn(f"{len(files)} of its 4 files", out)
                unpacked = self.scratch / name
                unpacked.mkdir()
                subprocess.run(["cpio", "-i", "--quiet"], stdin=open(swu, "rb"), cwd=unpacked,
                               check=True)
                with tarfile.open(unpacked / "release.tar.gz") as archive:
                    members = {member.name[2:] for member in archive.getmembers()
                               if not member.isdir()}
                # What the updater passes over comes whole, never from a base.
                self.assertEqual(members - {"control", ".kestrune-update-copy", "site"},
                                 files | {".kestrune-release/version",
                                          ".kestrune-release/sha256sums"})
                script = (unpacked / "install.sh").read_text()
                digest = subprocess.run(["sha256sum", str(base)], capture_output=True,
                                        text=True, check=True).stdout.split()[0]
                self.assertEqual(digest in script, name == "from its base")


if __name__ == "__main__":
    unittest.main()
