#!/usr/bin/env python3
"""Lists or runs end-to-end cases, one ctest each.

    run.py --list TOPIC       the cases of test_TOPIC.py, one per line, as
                              CLASS.METHOD (read from the source, not run)
    run.py TOPIC CLASS.METHOD runs one case inside the sandbox

A run exits 0 when the case passed with nothing skipped, SKIPPED when it
passed but skipped itself or any of its rows (each reason is printed), and
1 when it failed: ctest reports the three as passed, skipped and failed.
"""

import ast
import pathlib
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
SKIPPED = 77


def cases(topic):
    tree = ast.parse((HERE / f"test_{topic}.py").read_text())
    found = []
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            found += [f"{node.name}.{item.name}" for item in node.body
                      if isinstance(item, ast.FunctionDef) and item.name.startswith("test_")]
    methods = [case.split(".")[1] for case in found]
    duplicated = {m for m in methods if methods.count(m) > 1}
    if duplicated:
        raise SystemExit(f"test_{topic}.py: case names must be unique, as each names a "
                         f"ctest: {sorted(duplicated)}")
    return found


def run(topic, case):
    sys.path.insert(0, str(HERE.parent))
    suite = unittest.defaultTestLoader.loadTestsFromName(f"e2e.test_{topic}.{case}")
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    for test, reason in result.skipped:
        print(f"skipped: {test}: {reason}")
    return SKIPPED if result.skipped else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--list":
        print("\n".join(cases(argv[2])))
        return 0
    if len(argv) == 3:
        return run(argv[1], argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
