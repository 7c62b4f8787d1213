"""Every command in scripts/ answers alike: --help prints its usage first and
what it does on standard output, with status 0 and nothing else done; an
unknown option is one line naming it, then the usage, on standard error,
with status 2."""

import os
import pathlib
import subprocess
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


if __name__ == "__main__":
    unittest.main()
