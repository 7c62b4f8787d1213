"""What every piece of the test harness shares: the facts about the updater
that the tests check (its command lines, its guarded signals), the event and
hold protocol, and one reader each for /proc/PID/stat, /proc/PID/status, the
signal masks and the event log.

The facts are written here once. Shell scripts get them from
shell_vocabulary(), which the sandbox's entry and the board's image write
out for the recorder, the board's shell and its start-up to source; the
C++ that must agree with them (the updater's src/main.cpp and
src/commands.h, the board's reaper) is checked against them by tests/test_vocabulary.py.

The event and hold protocol. Whatever the updater starts is recorded as it
happens, one line per event, in the order they happened:

    run LINE            a command line the updater handed the shell starts
    done LINE status=N  it ended with status N
    held LINE#N         its N-th run waits on a hold (below)
    released LINE#N     and goes on
    ended pid=PID comm=COMM exit=N|signal=N
                        an orphaned process (the updater's detached one among
                        them) was reaped, and how it ended

In the sandbox the lines go to the event log (KESTRUNE_SANDBOX_EVENTS), each
after its time in seconds since the epoch: the stand-ins write the command
lines (the word disown of "nohup reboot & disown" is recorded as the
command "disown", and the reboot it sends to the background as "nohup
reboot"), and the sandbox's first process writes the ended lines. On the
board they go to the console after BOARD_PREFIX, with #N on the run and
done lines and the guest's uptime as t=SECONDS.

A test holds the N-th run of a command line by creating a file named
hold_key(LINE, N) in the hold directory (every run: hold_key(LINE)); the
command waits, recorded as held, until the file is removed. The sandbox's
hold directory is HOLDS; the board's is /run/board/hold.

Importing this module anywhere is safe; the names that describe a running
sandbox (SANDBOX, MARKER, REAL_PATH, EVENTS, REBOOT_ANSWER, HOLDS) stop the
program when used outside one.
"""

import os
import pathlib
import signal
import subprocess
import time

# The updater's command lines, in the order it runs them (the fourth runs
# twice).
COMMANDS = (
    "killall nginx",
    "mount -o rw,remount /opt/kestrune",
    "killall hostapd",
    "nohup reboot & disown",
    "reboot",
    "nohup reboot & disown",
)
# The whole environment the updater's commands run with: this search path,
# whatever the updater's caller had.
COMMAND_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# The ten signals the updater guards, by name, in the order it installs them.
# The updater's own names, which it never installs from the staged tree: the
# hidden area where a release is prepared, the second names of replaced
# files in it, and the hidden names of copies installed on their own.
HIDDEN_AREA = b".kestrune-update"
HIDDEN_NAMES = frozenset({HIDDEN_AREA, HIDDEN_AREA + b"-replaced", HIDDEN_AREA + b"-copy"}
                         | {HIDDEN_AREA + b"-copy.%d" % n for n in (1, 2, 3)})
GUARDED_NAMES = ("CHLD", "HUP", "ABRT", "FPE", "ILL", "INT", "SEGV", "TERM", "USR1", "USR2")
GUARDED_SIGNALS = tuple(getattr(signal, "SIG" + name) for name in GUARDED_NAMES)
# The guarded signals that the processor also raises for a fault of the
# program's own instruction.
FAULT_SIGNALS = (signal.SIGSEGV, signal.SIGFPE, signal.SIGILL)
# While a file of this name is in the sandbox's directory, the killall and
# mount stand-ins run the machine's own command unrecorded and never held,
# and disown's ends as a missing command does, unrecorded too.
UNRECORDED = "unrecorded"
# What starts each line the board's guest reports on its console.
BOARD_PREFIX = "kestrune-board: "


def hold_key(line, occurrence=None):
    """The name of the hold on command line: each space and slash written
    as _, and #N for its N-th run only."""
    key = line.replace(" ", "_").replace("/", "_")
    return key if occurrence is None else f"{key}#{occurrence}"


def ended_line(pid, comm, status):
    """The event line for a reaped process and its wait status."""
    how = (f"exit={os.WEXITSTATUS(status)}" if os.WIFEXITED(status)
           else f"signal={os.WTERMSIG(status)}")
    return f"ended pid={pid} comm={comm} {how}"


def parse_ended(line):
    """(pid, comm, how, value) of an ended line, how being "exit" or
    "signal"; None for any other line."""
    if not line.startswith("ended "):
        return None
    fields = dict(part.split("=", 1) for part in line.split()[1:] if "=" in part)
    how = "exit" if "exit" in fields else "signal"
    return int(fields["pid"]), fields["comm"], how, int(fields[how])


def signal_set(mask):
    """The signal numbers in a SigCgt, SigIgn or SigBlk mask (hexadecimal)."""
    bits = int(mask, 16)
    return {n for n in range(1, 65) if bits & (1 << (n - 1))}


def shell_vocabulary():
    """The same facts for the shell scripts: the sandbox's recorder and the
    board's shell and start-up source this text, which the sandbox's entry
    and the board's image write out afresh each time."""
    def quoted(text):
        return "'" + text.replace("'", "'\\''") + "'"
    return "\n".join((
        "# The test harness's facts for shell scripts, written from",
        "# testbed/sandbox/harness.py; edit them there.",
        f"BOARD_PREFIX={quoted(BOARD_PREFIX)}",
        "# The signals the updater guards, by name, in the order it installs them.",
        f"GUARDED={quoted(' '.join(GUARDED_NAMES))}",
        "# The search path, and the whole environment, of the updater's commands.",
        f"COMMAND_PATH={quoted(COMMAND_PATH)}",
        "# While $KESTRUNE_SANDBOX/$UNRECORDED exists, the stand-ins record nothing.",
        f"UNRECORDED={quoted(UNRECORDED)}",
        "# The updater's command lines before its copy, one a line.",
        f"COMMANDS_BEFORE={quoted(chr(10).join(COMMANDS[:3]))}",
        "# The name of the hold on command line $1 (LINE, or LINE#N for its N-th run).",
        "hold_key() { printf '%s' \"$1\" | tr ' /' '__'; }",
        "",
    ))


# The running sandbox, as testbed/sandbox/enter exports it ---------------------

_EXPORTED = {
    "SANDBOX": "KESTRUNE_SANDBOX",
    "MARKER": "KESTRUNE_SANDBOX_MARKER",
    "REAL_PATH": "KESTRUNE_SANDBOX_REAL_PATH",
    "EVENTS": "KESTRUNE_SANDBOX_EVENTS",
    "REBOOT_ANSWER": "KESTRUNE_SANDBOX_REBOOT_ANSWER",
}
_PATHS = {"SANDBOX", "MARKER", "EVENTS"}


def __getattr__(name):
    if name == "HOLDS":
        return __getattr__("SANDBOX") / "hold"
    if name not in _EXPORTED:
        raise AttributeError(name)
    value = os.environ.get(_EXPORTED[name])
    if not value:
        raise SystemExit(f"{_EXPORTED[name]} is not set: run this through scripts/sandbox, "
                         "which lays out the sandbox and exports it")
    return pathlib.Path(value) if name in _PATHS else value


def inside():
    """True when this process shares the namespaces the marker names."""
    try:
        recorded = __getattr__("MARKER").read_text().split()
    except OSError:
        return False
    return recorded == [os.readlink(f"/proc/self/ns/{kind}") for kind in ("pid", "mnt")]


def require_sandbox():
    if not inside():
        raise SystemExit(
            "refusing to run: this drives the updater, which kills processes "
            "and reboots; run it through scripts/sandbox")


def real_root():
    """True for the machine's root, false for root in a user namespace."""
    with open("/proc/self/uid_map", encoding="ascii") as f:
        return f.read().split() == ["0", "0", "4294967295"]


def sh(*argv):
    """Runs one of the machine's own commands; it must succeed."""
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL,
                   env={"PATH": __getattr__("REAL_PATH")})


def wait_until(predicate, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.005)


# /proc ---------------------------------------------------------------

def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name, from the state
    on (index 0 is the state, 1 the parent, 2 the process group, 3 the
    session, 4 the terminal); None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None


def alive(pid):
    """True while pid runs; a zombie waiting to be reaped counts as ended."""
    fields = proc_stat(pid)
    return fields is not None and fields[0] != "Z"


def parent_of(pid):
    fields = proc_stat(pid)
    return int(fields[1]) if fields else None


def processes_named(name):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                comm = pathlib.Path(f"/proc/{entry}/comm").read_text().strip()
            except OSError:
                continue
            if comm == name and alive(int(entry)):
                found.append(int(entry))
    return found


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def signal_mask(pid, field):
    """The set of signal numbers in /proc/PID/status field (SigCgt, SigIgn)."""
    return signal_set(proc_status(pid)[field])


# The event log ---------------------------------------------------------

class Events:
    """The sandbox's event log: one line per thing that happened, in order,
    each "SECONDS TEXT" (the stand-ins' record, and init's ended lines)."""

    @staticmethod
    def entries():
        """(seconds since the epoch, text) for each line."""
        events = __getattr__("EVENTS")
        text = events.read_text(errors="replace") if events.exists() else ""
        found = []
        for line in text.splitlines():
            stamp, _, rest = line.partition(" ")
            if rest:
                found.append((float(stamp), rest))
        return found

    @classmethod
    def lines(cls):
        return [text for _, text in cls.entries()]

    @staticmethod
    def clear():
        __getattr__("EVENTS").write_text("")

    @classmethod
    def runs(cls):
        """Command lines the updater ran, in the order they started."""
        return [line[4:] for line in cls.lines() if line.startswith("run ")]

    @staticmethod
    def started(line, occurrence=1):
        """What the occurrence-th run of command line began with, as its
        stand-in kept it: {"fds": {descriptor: where it leads}, the
        stand-in's own script left out; "ignored": the set of signal numbers
        it ignored; "environment": {name: value}}."""
        kept = __getattr__("SANDBOX") / "started" / hold_key(line, occurrence)
        status = dict(entry.split(":", 1) for entry in
                      (kept / "status").read_text().splitlines() if ":" in entry)
        environment = dict(entry.split("=", 1) for entry in
                           (kept / "environ").read_bytes().decode().split("\0") if "=" in entry)
        fds = {int(fd.name): os.readlink(fd) for fd in (kept / "fd").iterdir()}
        return {"fds": {fd: where for fd, where in fds.items()
                        if not where.startswith(str(pathlib.Path(__file__).parent / "bin"))},
                "ignored": signal_set(status["SigIgn"].strip()),
                "environment": environment}

    @classmethod
    def ended(cls, comm):
        """(pid, how, value, seconds) for each process named comm that ended,
        in order; how is "exit" or "signal"."""
        found = []
        for stamp, line in cls.entries():
            ended = parse_ended(line)
            if ended and ended[1] == comm:
                pid, _, how, value = ended
                found.append((pid, how, value, stamp))
        return found
