#!/usr/bin/env python3
"""Lists or runs the Python tests, one ctest each.

    run.py --list e2e/test_TOPIC.py   the cases of a module, one per line,
                                      as CLASS.METHOD (read from the source,
                                      not imported)
    run.py NAME                       runs what unittest finds by NAME, a
                                      module or MODULE.CLASS.METHOD

A run exits 0 when everything passed with nothing skipped, SKIPPED when it
passed but a case skipped itself or any of its rows (each reason is
printed), and 1 when anything failed: ctest reports the three as passed,
skipped and failed.
"""

import ast
import pathlib
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
SKIPPED = 77


def cases(module):
    tree = ast.parse((HERE / module).read_text())
    found = []
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            found += [f"{node.name}.{item.name}" for item in node.body
                      if isinstance(item, ast.FunctionDef) and item.name.startswith("test_")]
    methods = [case.split(".")[1] for case in found]
    duplicated = {m for m in methods if methods.count(m) > 1}
    if duplicated:
        raise SystemExit(f"{module}: case names must be unique, as each names a "
                         f"ctest: {sorted(duplicated)}")
    return found


def run(name):
    # The test modules by their names here, and the test bed by its own,
    # from the repository's root.
    sys.path[:0] = [str(HERE), str(HERE.parent)]
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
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
    if len(argv) == 2:
        return run(argv[1])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
