"""scripts/make-swu as a command-line tool: its help, one line with status 2
for each bad input, and keys that sign an update file the board's SWUpdate
accepts (the board tests install one signed with them)."""

import pathlib
import shutil
import subprocess
import tempfile
import unittest

from refusals import assert_each_refused

REPO = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = REPO / "scripts" / "make-swu"
USAGE = ("usage: scripts/make-swu --key KEY.pem --cert CERT.pem [--version V] [--hardware REV]\n"
         "                        STAGING_DIR OUT.swu\n"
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
        ]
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


if __name__ == "__main__":
    unittest.main()
