"""End-to-end tests: the real updater, started as its caller on the board
would start it, inside the sandbox, with what a user would see checked.

Who owns what. The unit tables (tests/tree_mirror_test.cpp) own what each
kind of staged entry and each kind of destination gets; they are the
reference for the mirror's rules. These tests own the process (detachment),
the command sequence, the signals, and the mirror as it runs through main:
one whole tree byte for byte, plus what only a whole run shows (the real
file systems, a kill, paths past the system's limits). Where both pin the
same rule, the unit case is the reference and the case here says what it
adds.

Topics: test_detachment, test_sequence, test_mirror, test_release, test_signals,
test_trust. Each case
is its own ctest, e2e.TOPIC.CASE, run by tests/run.py; see the README for which
cases need the machine's root.
"""

import os
import unittest

from testbed.sandbox.device import COMMANDS, DST_ROOT, EMULATOR, Device, sanitizer_reports
from testbed.sandbox.device import EMULATION_LIMITS
from testbed.sandbox.harness import HIDDEN_AREA, Events, real_root, wait_until
from testbed.sandbox.trees import snapshot

needs_root = unittest.skipUnless(
    real_root(), "needs the machine's root (not root in a user namespace)")
FAULT_INJECT = os.environ.get("KESTRUNE_FAULT_INJECT")
NO_PRELOAD = EMULATION_LIMITS["preload"] if EMULATOR else "KESTRUNE_FAULT_INJECT is not set"
needs_preload = unittest.skipUnless(FAULT_INJECT, NO_PRELOAD)
native_only = {reason: unittest.skipIf(EMULATOR, text) for reason, text in EMULATION_LIMITS.items()}


class UpdaterTest(unittest.TestCase):
    device_options = {}

    def setUp(self):
        self.device = Device(**self.device_options)
        self.addCleanup(lambda: self.device.close())
        self.reports_before = set(sanitizer_reports())

    def fresh_device(self, **options):
        self.device.reset(**{**self.device_options, **options})

    def update(self, **options):
        """One whole run; checks what every run must show and returns it."""
        run = self.device.start(**options)
        self.assertFinished(run)
        return run

    def assertFinished(self, run):
        self.assertEqual(run.started_status(), 0)
        self.assertEqual(run.wait(), ("exit", 0))
        self.assertEqual(run.output(), b"", "the updater must print nothing")
        reports = sanitizer_reports()
        self.assertEqual({name: reports[name] for name in set(reports) - self.reports_before}, {})

    def assertCommandsInOrder(self):
        synchronous = [line for line in Events.runs() if line != "nohup reboot"]
        self.assertEqual(synchronous, list(COMMANDS))
        # The reboots sent to the background get to it in their own time.
        wait_until(lambda: Events.runs().count("nohup reboot") == 2,
                   what="both background reboots")

    def assertNoStagedLeftovers(self, root=DST_ROOT):
        leftovers = [path for path in snapshot(root)
                     if os.path.basename(path).startswith(HIDDEN_AREA)]
        self.assertEqual(leftovers, [])
