#!/usr/bin/env python3
"""First process of the sandbox.

Runs one command, reaps every process orphaned inside the sandbox (the
updater's detached process among them) and records in the event log how each
one ended. It ends with the command's own status, and the kernel then ends
whatever is still running in the sandbox.
"""

import os
import signal
import sys
import time

from testbed.sandbox.harness import ended_line

# Exported by the sandbox entry before this process starts.
EVENTS = os.environ["KESTRUNE_SANDBOX_EVENTS"]


def record(line):
    try:
        with open(EVENTS, "a", encoding="utf-8", errors="replace") as log:
            log.write(f"{time.time():.6f} {line}\n")
    except FileNotFoundError:
        pass  # the sandbox is not laid out yet, or is already gone


def comm_of(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as f:
            return f.read().strip().replace(" ", "_")
    except OSError:
        return "?"


def main():
    command = sys.argv[1:]
    child = os.fork()
    if child == 0:
        # Python ignores SIGPIPE; a program started here inherits the
        # default, as it would from a shell.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.execvp(command[0], command)
    while True:
        try:
            info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOWAIT)
        except ChildProcessError:
            return 0
        comm = comm_of(info.si_pid)
        _, status = os.waitpid(info.si_pid, 0)
        if info.si_pid == child:
            return os.waitstatus_to_exitcode(status) % 256
        record(ended_line(info.si_pid, comm, status))


if __name__ == "__main__":
    sys.exit(main())
