"""Detachment: the caller's status, the detached process's session, its
descriptors and its signal dispositions."""

import os
import resource
import signal

from testbed.sandbox.device import DST_ROOT, SRC_ROOT
from testbed.sandbox.harness import GUARDED_SIGNALS, SANDBOX, Events, proc_stat, signal_mask
from testbed.sandbox.trees import EVERY_BYTE, snapshot, write

from .base import FAULT_INJECT, UpdaterTest, native_only, needs_preload


def raise_open_file_limit(wanted):
    """Raises this process's open-file limit towards wanted, as far as it is
    allowed to (raising the hard limit needs CAP_SYS_RESOURCE); returns it."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(hard, wanted)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class DetachmentTest(UpdaterTest):
    def test_caller_sees_zero_before_the_first_command(self):
        with open(SANDBOX / "stdin-marker", "w") as marker:
            run = self.device.start(holds=["killall nginx"], stdin=marker)
        run.wait_held("killall nginx")
        self.assertEqual(run.started_status(), 0)
        self.assertEqual(Events.runs(), ["killall nginx"])

        pid = run.detached_pid()
        self.assertNotEqual(pid, run.started.pid)
        fields = proc_stat(pid)
        self.assertEqual((int(fields[2]), int(fields[3])), (pid, pid),
                         "leads its own process group and session")
        self.assertEqual(int(fields[4]), 0, "has no controlling terminal")
        self.assertEqual(os.listdir(f"/proc/{pid}/fd"), ["0"])
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/0"), str(SANDBOX / "stdin-marker"))
        self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), "/")
        run.release("killall nginx")
        self.assertFinished(run)

    @native_only["proc"]
    def test_guarded_signals_are_caught_and_none_ignored(self):
        # While a command runs, system() itself ignores SIGINT and blocks
        # SIGCHLD in the caller; every other guarded signal is caught, and
        # none is ignored by the updater.
        run = self.device.start(holds=["killall nginx"])
        run.wait_held("killall nginx")
        pid = run.detached_pid()
        caught = signal_mask(pid, "SigCgt")
        self.assertTrue(set(GUARDED_SIGNALS) - {signal.SIGINT} <= caught)
        self.assertEqual(signal_mask(pid, "SigIgn") & set(GUARDED_SIGNALS), {signal.SIGINT})
        run.release("killall nginx")
        self.assertFinished(run)

    def test_descriptors_above_zero_are_closed_at_a_high_limit(self):
        self.assertOnlyStandardInputOpen(raise_open_file_limit(1 << 20))

    def test_descriptors_above_the_limit_are_closed_too(self):
        # A caller that opened descriptor 100 and then lowered its limit.
        self.assertOnlyStandardInputOpen((64, 4096), high=(3, 100))

    @needs_preload
    def test_descriptors_above_zero_are_closed_without_close_range(self):
        without = {"KESTRUNE_NO_CLOSE_RANGE": "1", "LD_PRELOAD": FAULT_INJECT}
        for limit, high in ((4096, None), ((64, 4096), (3, 100))):
            with self.subTest(limit=limit):
                self.fresh_device()
                self.assertOnlyStandardInputOpen(limit, env=without, high=high)

    def assertOnlyStandardInputOpen(self, limit, env=None, high=None):
        """Started with descriptors open up to the top of limit (a number,
        or the soft and the hard limit), or at those in high, the detached
        process keeps only descriptor 0."""
        soft = limit[0] if isinstance(limit, tuple) else limit
        inherited = os.open("/dev/null", os.O_RDONLY)
        high = [os.dup2(inherited, fd) for fd in (high or (3, 9, soft - 1))]
        try:
            run = self.device.start(holds=["killall nginx"], env=env,
                                    nofile=limit, pass_fds=high)
            run.wait_held("killall nginx")
            self.assertEqual(os.listdir(f"/proc/{run.detached_pid()}/fd"), ["0"])
            run.release("killall nginx")
            self.assertFinished(run)
        finally:
            for fd in {inherited, *high}:
                os.close(fd)

    @needs_preload
    def test_a_fork_that_fails_ends_the_start_with_one_and_nothing_runs(self):
        # fork failing as it does at the process limit: the caller gets 1,
        # and nothing is stopped, remounted, installed or rebooted.
        write(SRC_ROOT / "app.bin", EVERY_BYTE)
        before = snapshot(DST_ROOT)
        run = self.device.start(env={"LD_PRELOAD": FAULT_INJECT, "KESTRUNE_FAIL_FORK": "1"})
        self.assertEqual(run.started_status(), 1)
        self.assertEqual(run.output(), b"", "the updater must print nothing")
        self.assertEqual(Events.runs(), [])
        self.assertEqual(snapshot(DST_ROOT), before)
        self.assertTrue(self.device.nginx_answers())
