#!/usr/bin/env python3
"""Runs a command with its standard output and standard error both going to
one file, as `COMMAND >LOG 2>&1` sends them, then shows that file and checks
that no line was lost: a script that writes to /dev/stderr by name opens the
file anew, truncates it and leaves a hole of NUL bytes where its earlier
lines were.

    redirected.py PREFIX COMMAND [ARG]...

Exits with the command's status, or 1 when the file holds a NUL byte, does
not begin with PREFIX (the command's first line), or ends in a line cut
short.
"""

import subprocess
import sys
import tempfile


def main(argv):
    prefix, command = argv[0], argv[1:]
    with tempfile.TemporaryFile() as log:
        status = subprocess.run(command, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                check=False).returncode
        log.seek(0)
        text = log.read()
    sys.stdout.buffer.write(text)
    lost = []
    if b"\0" in text:
        lost.append("NUL bytes where earlier lines were")
    if not text.startswith(prefix.encode()):
        lost.append(f"its first line does not begin with {prefix!r}")
    if text and not text.endswith(b"\n"):
        lost.append("its last line is cut short")
    for why in lost:
        print(f"redirected: the output sent to a file lost lines: {why}", file=sys.stderr)
    return 1 if lost else status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
