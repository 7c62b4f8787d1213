"""scripts/try-update as a command-line tool: its help, and one line with
status 2 for each bad input, before anything is built or started."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from refusals import assert_each_refused

REPO = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = REPO / "scripts" / "try-update"
USAGE = ("usage: scripts/try-update [--board] [--as-is] [--quiet] [STAGING_DIR [INSTALL_DIR]]\n"
         "       scripts/try-update --swu FILE --cert CERT [--quiet] [INSTALL_DIR]")
NOBODY = 65534


def try_update(*args, user=None, script=SCRIPT, **env):
    """(status, standard output, standard error) of one run."""
    command = [str(script), *map(str, args)]
    if user is not None:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                   *command]
    result = subprocess.run(command, capture_output=True, text=True, timeout=600,
                            env={**os.environ, **env})
    return result.returncode, result.stdout, result.stderr


class TryUpdateTest(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="try-update-test-"))
        os.chmod(self.scratch, 0o755)
        self.addCleanup(shutil.rmtree, self.scratch)
        self.tree = self.scratch / "release"
        (self.tree / "www").mkdir(parents=True)
        (self.tree / "www" / "index.html").write_text("<h1>2.0</h1>\n")

    def as_nobody(self):
        """try-update's script in a copy of what it runs that nobody can
        reach: a checkout's own directory may not be (a home directory
        made by adduser is 0700, and so is mktemp -d's). The updater it
        tries is copied there too."""
        if os.geteuid() != 0:
            self.skipTest("needs root, to try as another user")
        if shutil.which("setpriv") is None:
            self.skipTest("needs setpriv (util-linux), to try as another user")
        project = self.scratch / "project"
        for part in ("scripts", "testbed", "device"):
            shutil.copytree(REPO / part, project / part, symlinks=True,
                            ignore=shutil.ignore_patterns("__pycache__"))
        # Where a sanitized build reports, which nobody must be able to write.
        logs = self.scratch / "sanitizer-logs"
        logs.mkdir()
        os.chown(logs, NOBODY, NOBODY)
        env = {"KESTRUNE_SANITIZER_LOGS": str(logs)}
        if os.environ.get("KESTRUNE_UPDATE"):
            env["KESTRUNE_UPDATE"] = shutil.copy2(os.environ["KESTRUNE_UPDATE"], project)
        return project / "scripts" / "try-update", env

    def test_help_says_what_it_does_and_exits_zero(self):
        for flag in ("-h", "--help", "--board --help", "DIR --help"):
            with self.subTest(flag):
                status, out, err = try_update(*flag.split())
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith(USAGE + "\n"), out)
                for words in ("STAGING_DIR", "INSTALL_DIR", "--board", "--swu", "--cert",
                              "--as-is", "--quiet", "leaves nothing behind", "Examples:"):
                    self.assertIn(words, out)

    def test_each_bad_input_is_one_line_with_status_2(self):
        self.outward = self.scratch / "outward"
        self.file = self.scratch / "a-file"
        self.file.write_text("not a directory")
        # One of the trees the sandbox replaces, but not one the project is in
        # (a checkout under /tmp is refused for holding the project first).
        held = next(path for path in ("/tmp", "/opt", "/run")
                    if not str(REPO).startswith(path + "/"))
        cases = [
            (["--bogus"], "try-update: unknown option --bogus", True),
            ([self.tree, "--bogus"], "try-update: unknown option --bogus", True),
            ([self.tree, self.tree, self.tree], "try-update: at most two directories, got 3",
             True),
            ([self.scratch / "missing"], f"try-update: {self.scratch}/missing does not exist",
             False),
            ([self.file], f"try-update: {self.file} is not a directory", False),
            ([self.tree, self.file], f"try-update: {self.file} is not a directory", False),
            (["/"], "try-update: / is the whole machine; give the tree itself", False),
            ([REPO.parent], f"try-update: {REPO.parent} holds the project itself ({REPO}); "
             "give the tree itself", False),
            ([held], f"try-update: {held} is or holds {held}, which the sandbox replaces; give "
             "the tree itself", False),
            (["--swu", self.file], "try-update: --swu and --cert go together", True),
            (["--cert", self.file, self.tree], "try-update: --swu and --cert go together", True),
            (["--swu"], "try-update: --swu needs a file", True),
            (["--swu", self.scratch / "missing.swu", "--cert", self.file],
             f"try-update: {self.scratch}/missing.swu does not exist", False),
            (["--swu", self.tree, "--cert", self.file],
             f"try-update: {self.tree} is not a file", False),
            (["--swu", self.file, "--cert", self.file, self.tree, self.tree],
             "try-update: with --swu, at most the install directory, got 2 directories", True),
            (["--swu", self.file, "--cert", self.file, "--as-is"],
             "try-update: --as-is stages a directory: an update file stages its own tree", True),
            (["--quiet", self.outward], "try-update: ./link leads out of the tree (to "
             f"{REPO}/README.md): the device would install whatever is there", False),
        ]
        self.outward.mkdir()
        os.symlink(REPO / "README.md", self.outward / "link")
        assert_each_refused(self, try_update, cases, USAGE)

    def test_a_board_build_without_its_emulator_says_what_to_set(self):
        # The ELF header of a 32-bit ARM program (machine 40), which this
        # machine cannot start without qemu-arm.
        arm = self.scratch / "arm-program"
        arm.write_bytes(b"\x7fELF\x01\x01\x01" + bytes(11) + (40).to_bytes(2, "little")
                        + bytes(32))
        os.chmod(arm, 0o755)
        status, out, err = try_update(KESTRUNE_UPDATE=str(arm), KESTRUNE_EMULATOR="")
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, f"try-update: KESTRUNE_UPDATE={arm} is a 32-bit ARM program: name "
                              'the emulator that runs it, as in KESTRUNE_EMULATOR="qemu-arm -cpu '
                              'arm926" (qemu-user)\n')

    def test_an_unreadable_tree_says_so(self):
        script, env = self.as_nobody()
        os.chmod(self.tree, 0o700)
        status, out, err = try_update(self.tree, user=NOBODY, script=script, **env)
        self.assertEqual((status, out, err), (2, "", f"try-update: {self.tree} is not readable\n"))

    def test_an_install_tree_of_other_owners_without_root_says_what_to_do(self):
        if not os.environ.get("KESTRUNE_UPDATE"):
            self.skipTest("KESTRUNE_UPDATE names the updater to try")
        script, env = self.as_nobody()
        installed = self.scratch / "installed"
        (installed / "etc").mkdir(parents=True)
        (installed / "etc" / "app.conf").write_text("version 1\n")
        os.chown(installed / "etc" / "app.conf", 1234, 1234)
        for path in (self.scratch, self.tree, *self.tree.rglob("*")):
            os.chown(path, NOBODY, NOBODY)
        status, out, err = try_update(self.tree, installed, user=NOBODY, script=script, **env)
        self.assertEqual(status, 2, out + err)
        self.assertEqual(err.splitlines()[-1],
                         f"try-update: {installed} holds files of other owners, which the "
                         "sandbox cannot keep without root: run try-update as root, or give a "
                         "tree of your own")
        self.assertNotIn("Traceback", err)


    def test_report_tells_files_left_alone_from_replaced_ones(self):
        # A file that held the staged bytes is left as it was, in its own
        # inode, and the report says so; a new file shows the mode it got
        # where that is not the staged one.
        if not os.environ.get("KESTRUNE_UPDATE"):
            self.skipTest("KESTRUNE_UPDATE names the updater to try")
        installed = self.scratch / "installed"
        shutil.copytree(self.tree, installed)
        for tree, version in ((self.tree, "2"), (installed, "1")):
            (tree / "etc").mkdir()
            (tree / "etc" / "app.conf").write_text(f"version {version}\n")
        (self.tree / "bin").mkdir()
        (self.tree / "bin" / "app").write_text("#!/bin/sh\necho 2.0\n")
        os.chmod(self.tree / "bin" / "app", 0o4755)

        status, out, err = try_update(self.tree, installed, "--quiet")

        self.assertEqual(status, 0, out + err)
        report = out.split("what the install tree /opt/kestrune got:\n", 1)[1].splitlines()
        # Each category's line and count, then a line for each of its paths.
        listed = {}
        for line in report:
            heading = re.fullmatch(r"  (\S.*?) +(\d+)", line)
            if heading:
                listed[heading[1]] = [int(heading[2])]
            elif line.startswith(" " * 16) and listed:
                listed[list(listed)[-1]].append(line.strip())
        self.assertEqual(listed["gained"], [3, "'.kestrune-release/sha256sums'",
                                            "'.kestrune-release/version'",
                                            "'bin/app': mode 0755, staged 4755"])
        self.assertEqual(listed["replaced"], [1, "'etc/app.conf'"])
        self.assertEqual(listed["unchanged"], [1, "'www/index.html'"])


    def test_exit_status_says_whether_the_release_arrived_whole(self):
        # A tree as a build machine leaves it (uid 1000, a file its group
        # can write) arrives whole staged as make-swu packs it, and is
        # abandoned staged as it is, with the entries that abandoned it
        # named on one line; either way the status says which.
        if not os.environ.get("KESTRUNE_UPDATE"):
            self.skipTest("KESTRUNE_UPDATE names the updater to try")
        if os.geteuid() != 0:
            self.skipTest("needs root, to give the tree another owner")
        (self.tree / "etc").mkdir()
        (self.tree / "etc" / "app.conf").write_text("version 2\n")
        os.chmod(self.tree / "etc" / "app.conf", 0o664)
        for path in (self.tree, *self.tree.rglob("*")):
            os.lchown(path, 1000, 1000)
        rows = (([], 0, "release release installed whole (2 files)", ""),
                (["--as-is"], 1, "release release not installed whole: 2 of 2 files differ",
                 "try-update: release release did not arrive whole: the release was abandoned, "
                 "the device keeps the one it had (1 entry: /: owned by uid 1000)\n"))
        for options, status, verdict, reason in rows:
            with self.subTest(options=options):
                got, out, err = try_update("--quiet", *options, self.tree)
                self.assertEqual((got, err), (status, reason), out)
                self.assertIn(f"  {verdict}\n", out)


class ReportTest(unittest.TestCase):
    """The report's reading of files staged where an installed link stands:
    within the install tree the file takes the link's own name, and the
    name the link led to keeps its bytes; a link out of the tree is written
    through, which the report cannot follow."""

    def test_files_behind_installed_links(self):
        sys.path.insert(0, str(REPO / "scripts"))
        from update_report import changes, contents  # pylint: disable=import-outside-toplevel

        staging = pathlib.Path(tempfile.mkdtemp(prefix="report-test-"))
        self.addCleanup(shutil.rmtree, staging)
        os.chmod(staging, 0o755)
        (staging / "lib").mkdir(mode=0o755)
        names = ("relative", "absolute", "outside", "stayed", "loop")
        for name in names:
            (staging / "lib" / name).write_bytes(b"2.0 " + name.encode())
            os.chmod(staging / "lib" / name, 0o644)

        def entry(kind, body):
            return (kind, 0o644, 0, 0, body, 0)

        before = {b"/lib": entry("dir", None),
                  b"/lib/relative": entry("link", b"../real/relative.so"),
                  b"/real": entry("dir", None),
                  b"/real/relative.so": entry("file", b"1.0"),
                  b"/lib/absolute": entry("link", b"/opt/kestrune/real/absolute.so"),
                  b"/real/absolute.so": entry("file", b"1.0"),
                  b"/lib/outside": entry("link", b"../../etc/outside"),
                  b"/lib/stayed": entry("link", b"stayed.so"),
                  b"/lib/stayed.so": entry("file", b"1.0"),
                  b"/lib/loop": entry("link", b"loop")}
        after = dict(before)
        after[b"/lib/relative"] = entry("file", b"2.0 relative")
        after[b"/lib/absolute"] = entry("file", b"2.0 absolute")
        found = changes(contents(before), contents(after), staging)
        self.assertEqual(found["replaced"], {
            b"/lib/relative": "the installed link to '../real/relative.so' it replaces",
            b"/lib/absolute": "the installed link to '/opt/kestrune/real/absolute.so' it "
                              "replaces"})
        self.assertEqual(set(found["kept"]) & {b"/real/relative.so", b"/real/absolute.so"},
                         {b"/real/relative.so", b"/real/absolute.so"})
        self.assertEqual(set(found["not compared"]), {b"/lib/outside", b"/lib/loop"})
        self.assertEqual(found["FAILED"], {b"/lib/stayed": None})


