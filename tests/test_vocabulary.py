"""The harness's facts (testbed/sandbox/harness.py) against the code in other
languages that must agree with them: the updater's own command lines and
signals, the board's reaper, and the shell form the scripts source."""

import os
import re
import signal
import subprocess
import unittest

from testbed.sandbox.harness import (BOARD_PREFIX, COMMAND_PATH, COMMANDS, GUARDED_NAMES, HIDDEN_NAMES,
                             ended_line, hold_key, parse_ended, shell_vocabulary)

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def source(relative):
    with open(os.path.join(REPO, relative), encoding="utf-8") as f:
        return f.read()


def main_body():
    text = source("src/main.cpp")
    return text[text.index("int main()"):]


class VocabularyTest(unittest.TestCase):
    def test_updater_runs_the_harness_command_lines_in_order(self):
        self.assertEqual(tuple(re.findall(r'runCommand\("([^"]*)"\)', main_body())), COMMANDS)

    def test_updater_gives_its_commands_the_harness_search_path(self):
        given = re.search(r'COMMAND_PATH\[\]\s*=\s*"PATH=([^"]*)"', source("src/commands.h"))
        self.assertEqual(given.group(1), COMMAND_PATH)

    def test_updater_guards_the_harness_signals_in_order(self):
        listed = re.search(r"GUARDED_SIGNALS\[\]\s*=\s*\{([^}]*)\}", source("src/main.cpp"))
        self.assertEqual(tuple(re.findall(r"SIG(\w+)", listed.group(1))), GUARDED_NAMES)

    def test_updater_keeps_the_harness_hidden_names_as_its_own(self):
        text = source("src/names.h")
        area = re.search(r'HIDDEN_AREA\[\]\s*=\s*"([^"]*)"', text).group(1)
        replaced = re.search(r'REPLACED_AREA\[\]\s*=\s*"([^"]*)"', text).group(1)
        copies = re.search(r"HIDDEN_NAMES\[\]\s*=\s*\{([^}]*)\}", text).group(1)
        names = {area, replaced, *re.findall(r'"([^"]*)"', copies)}
        self.assertEqual({name.encode() for name in names}, HIDDEN_NAMES)

    def test_board_reaper_reports_ended_lines_as_the_harness_reads_them(self):
        formats = re.findall(r'"(kestrune-board: ended [^"]*)\\n"', source("testbed/board/reaper.cpp"))
        # (pid, comm, what the reaper prints, the wait status it decoded)
        samples = {"exit": (1234, "kestrune-update", 3, 3 << 8),
                   "signal": (99, "sh", signal.SIGKILL, signal.SIGKILL)}
        written = sorted(f % samples[f.rsplit(" ", 1)[1].split("=")[0]][:3] for f in formats)
        expected = sorted(BOARD_PREFIX + ended_line(pid, comm, status)
                          for pid, comm, _, status in samples.values())
        self.assertEqual(written, expected)
        self.assertEqual(parse_ended(ended_line(1234, "kestrune-update", 3 << 8)),
                         (1234, "kestrune-update", "exit", 3))

    def test_shell_form_agrees_with_the_python_side(self):
        lines = [*COMMANDS, "nohup reboot & disown#2", "a/b c#10"]
        script = (shell_vocabulary() + 'printf "%s\\n" "$BOARD_PREFIX" "$GUARDED" "$COMMAND_PATH"\n'
                  'printf "%s\\n" "$COMMANDS_BEFORE"\n'
                  'for line; do hold_key "$line"; echo; done\n')
        out = subprocess.run(["sh", "-c", script, "sh", *lines], capture_output=True,
                             text=True, check=True).stdout.split("\n")
        self.assertEqual(out[0], BOARD_PREFIX)
        self.assertEqual(out[1].split(), list(GUARDED_NAMES))
        self.assertEqual(out[2], COMMAND_PATH)
        self.assertEqual(out[3:6], list(COMMANDS[:3]))
        self.assertEqual(out[6:6 + len(lines)], [hold_key(*line.split("#")) for line in lines])


if __name__ == "__main__":
    unittest.main()
