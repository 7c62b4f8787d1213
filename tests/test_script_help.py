"""Every command in scripts/ answers alike: --help prints its usage first and
what it does on standard output, with status 0 and nothing else done; an
unknown option is one line naming it, then the usage, on standard error,
with status 2."""

import os
import pathlib
import subprocess
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parent.parent
SCRIPTS = REPO / "scripts"
# The commands for people: executables without a suffix (the .py files are
# the programs they run).
COMMANDS = sorted(path for path in SCRIPTS.iterdir()
                  if path.suffix == "" and os.access(path, os.X_OK))


def run(script, *args):
    result = subprocess.run([str(script), *args], capture_output=True, text=True, timeout=60,
                            stdin=subprocess.DEVNULL)
    return result.returncode, result.stdout, result.stderr


class ScriptHelpTest(unittest.TestCase):
    def test_every_command_answers_help_with_its_usage(self):
        self.assertGreaterEqual(len(COMMANDS), 6)
        for script in COMMANDS:
            with self.subTest(script.name):
                status, out, err = run(script, "--help")
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith(f"usage: scripts/{script.name} "), out[:200])
                self.assertGreater(len(out.splitlines()), 3, "the usage alone says too little")

    def test_every_command_refuses_an_unknown_option_in_one_line(self):
        for script in COMMANDS:
            with self.subTest(script.name):
                status, out, err = run(script, "--no-such-option")
                self.assertEqual((status, out), (2, ""))
                lines = err.splitlines()
                self.assertTrue(lines[0].startswith(f"{script.name}: ") and "--no-such-option" in lines[0],
                                err)
                self.assertTrue(lines[1].startswith(f"usage: scripts/{script.name} "), err)

    def test_output_sent_to_a_file_keeps_every_line(self):
        # As `scripts/X ... >LOG 2>&1` sends it: the same lines a pipe gets,
        # none lost to a write that opened the file anew (/dev/stderr).
        for script in COMMANDS:
            for args in (["--help"], ["--no-such-option"]):
                with self.subTest(script=script.name, args=args):
                    _, out, err = run(script, *args)
                    with tempfile.TemporaryFile() as log:
                        subprocess.run([str(script), *args], stdout=log, stderr=log,
                                       stdin=subprocess.DEVNULL, timeout=60, check=False)
                        log.seek(0)
                        self.assertEqual(log.read().decode(), out + err)

    def test_no_command_writes_to_a_standard_stream_by_name(self):
        # Writing to /dev/stderr opens the file it names anew, and truncates
        # one that a caller's `>LOG` opened: standard error is written with
        # >&2, the descriptor itself.
        for path in sorted(path for path in SCRIPTS.iterdir() if path.is_file()):
            with self.subTest(path.name):
                self.assertNotRegex(path.read_text(), r"/dev/std(err|out)\b")


if __name__ == "__main__":
    unittest.main()
