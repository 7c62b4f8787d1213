"""What every piece of the test harness shares.

The sandbox's vocabulary, as tests/sandbox/enter exports it, and one reader
each for /proc/PID/stat, /proc/PID/status and the event log. Importing this
anywhere but inside the sandbox stops the program.
"""

import os
import pathlib
import subprocess
import time


def _exported(name):
    value = os.environ.get(name)
    if not value:
        raise SystemExit(f"{name} is not set: run this through scripts/sandbox, "
                         "which lays out the sandbox and exports it")
    return value


SANDBOX = pathlib.Path(_exported("KESTRUNE_SANDBOX"))
MARKER = pathlib.Path(_exported("KESTRUNE_SANDBOX_MARKER"))
REAL_PATH = _exported("KESTRUNE_SANDBOX_REAL_PATH")
EVENTS = pathlib.Path(_exported("KESTRUNE_SANDBOX_EVENTS"))
REBOOT_ANSWER = _exported("KESTRUNE_SANDBOX_REBOOT_ANSWER")
HOLDS = SANDBOX / "hold"


def inside():
    """True when this process shares the namespaces the marker names."""
    try:
        recorded = MARKER.read_text().split()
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
                   env={"PATH": REAL_PATH})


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
    bits = int(proc_status(pid)[field], 16)
    return {n for n in range(1, 65) if bits & (1 << (n - 1))}


# The event log ---------------------------------------------------------

class Events:
    """The sandbox's event log: one line per thing that happened, in order,
    each "SECONDS TEXT" (the stand-ins' record, and init's ended lines)."""

    @staticmethod
    def entries():
        """(seconds since the epoch, text) for each line."""
        text = EVENTS.read_text(errors="replace") if EVENTS.exists() else ""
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
        EVENTS.write_text("")

    @classmethod
    def runs(cls):
        """Command lines the updater ran, in the order they started."""
        return [line[4:] for line in cls.lines() if line.startswith("run ")]

    @classmethod
    def ended(cls, comm):
        """(pid, how, value, seconds) for each process named comm that ended,
        in order; how is "exit" or "signal"."""
        found = []
        for stamp, line in cls.entries():
            if line.startswith("ended "):
                fields = dict(part.split("=", 1) for part in line.split()[1:])
                if fields["comm"] == comm:
                    how = "exit" if "exit" in fields else "signal"
                    found.append((int(fields["pid"]), how, int(fields[how]), stamp))
        return found
