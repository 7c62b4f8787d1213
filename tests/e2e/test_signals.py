"""Signals: the ten guarded signals change nothing during the update, end
the closing phase with status 0, and a fault of the updater's own still
takes its default action."""

import os
import signal
import threading

from testbed.sandbox.device import COMMANDS, DST_ROOT, EMULATOR, SRC_ROOT
from testbed.sandbox.harness import (COMMANDS as COMMAND_LINES, FAULT_SIGNALS, GUARDED_SIGNALS,
                                     SANDBOX, Events, alive, proc_stat, proc_status, wait_until)
from testbed.sandbox.trees import EVERY_BYTE, kinds_and_bytes, mirror_of, snapshot, write

from .base import FAULT_INJECT, UpdaterTest, native_only, needs_preload

# Under user-mode emulation a fault signal sent among others kills the
# emulator (see EMULATION_LIMITS): the storm leaves them out there, and the
# burst case, which is skipped there, is the one that shows it.
STORM_SIGNALS = [n for n in GUARDED_SIGNALS if not (EMULATOR and n in FAULT_SIGNALS)]


def pending(pid):
    """Guarded signals sent to pid and not yet taken (SIGCHLD aside)."""
    status = proc_status(pid)
    return (int(status["SigPnd"], 16) | int(status["ShdPnd"], 16)) & ~(1 << (signal.SIGCHLD - 1))


def asleep_in(pid):
    """The system call pid's main thread sleeps in, or None while it runs."""
    state = proc_stat(pid)
    if state is None or state[0] != "S":
        return None
    with open(f"/proc/{pid}/syscall", encoding="ascii") as f:
        call = f.read().split()[0]
    return None if call == "running" else call


def handled(pid, held_in):
    """True once pid has taken every signal sent and gone back to sleep in
    the call it was held in. Under qemu-arm an empty kernel queue only says
    the emulator took the signal: the program's handler may not have run
    yet, and a fault signal sent to the emulator before it does can end it."""
    try:
        return not pending(pid) and asleep_in(pid) == held_in
    except FileNotFoundError:
        return False


class SignalTest(UpdaterTest):
    def test_guarded_signals_sent_alone_change_nothing(self):
        def one_at_a_time(pid):
            held_in = wait_until(lambda: asleep_in(pid), what="the updater to wait")
            for number in GUARDED_SIGNALS:
                os.kill(pid, number)
                wait_until(lambda: not alive(pid) or handled(pid, held_in),
                           what=f"{number!r} to be handled")
                self.assertTrue(alive(pid), f"{signal.Signals(number).name} ended the update")
        self.assertUpdateGoesOnAfter("killall nginx", one_at_a_time)

    @native_only["fault signals"]
    def test_burst_of_all_guarded_signals_changes_nothing(self):
        def all_at_once(pid):
            for number in GUARDED_SIGNALS:
                os.kill(pid, number)
        self.assertUpdateGoesOnAfter("killall hostapd", all_at_once)

    def assertUpdateGoesOnAfter(self, hold, send):
        """Holds the updater at command line hold, calls send with its pid,
        and checks that the update then runs to its end as if nothing had
        been sent."""
        write(SRC_ROOT / "f", EVERY_BYTE)
        run = self.device.start(holds=[hold])
        run.wait_held(hold)
        send(run.detached_pid())
        run.release(hold)
        self.assertFinished(run)
        self.assertCommandsInOrder()
        self.assertEqual((DST_ROOT / "f").read_bytes(), EVERY_BYTE)

    def test_signal_storm_during_a_large_copy(self):
        block = os.urandom(1 << 20)
        SRC_ROOT.mkdir()
        with open(SRC_ROOT / "large.bin", "wb") as f:
            for i in range(256):
                f.write(i.to_bytes(8, "big") + block[8:])
        for i in range(300):
            write(SRC_ROOT / "small" / f"{i:03d}", EVERY_BYTE[i % 256:] + bytes([i % 256]))
        run = self.device.start(holds=["killall hostapd", "reboot"])
        run.wait_held("killall hostapd")
        pid = run.detached_pid()
        sent = {"during copy": 0}
        stop = threading.Event()

        def storm():
            while not stop.is_set():
                # Only signals sent between hostapd's stop and the first
                # reboot command land during the copy.
                lines = Events.lines()
                copying = ("done killall hostapd status=0" in lines
                           and "run disown" not in lines)
                for number in STORM_SIGNALS:
                    os.kill(pid, number)
                    sent["during copy"] += copying

        thread = threading.Thread(target=storm)
        thread.start()
        run.release("killall hostapd")
        run.wait_held("reboot", timeout=120)
        stop.set()
        thread.join()
        self.assertTrue(alive(pid))
        self.assertGreater(sent["during copy"], 100, "the storm must overlap the copy")
        run.release("reboot")
        self.assertFinished(run)
        self.assertCommandsInOrder()
        self.assertEqual(kinds_and_bytes(snapshot(DST_ROOT)), mirror_of(SRC_ROOT))

    def test_guarded_signals_end_the_closing_phase_with_zero(self):
        # Held in the closing command, the updater waits in system(), which
        # ignores SIGINT and blocks SIGCHLD until the command is over: those
        # two are shown by the next case, between commands. The other eight
        # end it at once, the command still running.
        for number in set(GUARDED_SIGNALS) - {signal.SIGINT, signal.SIGCHLD}:
            with self.subTest(signal.Signals(number).name):
                self.fresh_device()
                run = self.device.start(holds=["disown#2"])
                run.wait_held("disown", occurrence=2)
                os.kill(run.detached_pid(), number)
                self.assertEqual(run.wait(timeout=20), ("exit", 0))
                run.release("disown", occurrence=2)
                self.assertEqual(run.started_status(), 0)

    @needs_preload
    def test_guarded_signals_between_closing_commands_end_it_with_zero(self):
        # Paused by the preload just before the closing command, outside
        # system(): each of the ten ends the updater with status 0 there,
        # and the command it was about to run never runs.
        pause = SANDBOX / "paused"
        # The closing command as the updater runs it, and as it is recorded.
        line, recorded = COMMAND_LINES[-1], COMMANDS[-1]
        for number in GUARDED_SIGNALS:
            with self.subTest(signal.Signals(number).name):
                self.fresh_device()
                run = self.device.start(env={
                    "LD_PRELOAD": FAULT_INJECT, "KESTRUNE_PAUSE_AT": f"{line}#2",
                    "KESTRUNE_PAUSE_FILE": str(pause)})
                wait_until(pause.exists, what="the pause before the closing command")
                pid = run.detached_pid()
                wait_until(lambda: asleep_in(pid) is not None, what="the updater to sleep")
                os.kill(pid, number)
                try:
                    ended = run.wait(timeout=20)
                finally:
                    pause.unlink(missing_ok=True)
                self.assertEqual(ended, ("exit", 0))
                self.assertEqual(run.started_status(), 0)
                self.assertEqual(Events.runs().count(recorded), 1, "the closing command ran")

    @needs_preload
    def test_own_faults_take_the_default_action(self):
        for kind, number in [("segv", signal.SIGSEGV), ("fpe", signal.SIGFPE),
                             ("ill", signal.SIGILL)]:
            with self.subTest(kind):
                self.fresh_device()
                run = self.device.start(env={
                    "LD_PRELOAD": FAULT_INJECT, "KESTRUNE_FAULT": kind,
                    "KESTRUNE_FAULT_AT": "killall hostapd"})
                self.assertEqual(run.started_status(), 0)
                self.assertEqual(run.wait(timeout=20), ("signal", number))
                self.assertNotIn("killall hostapd", Events.runs())
