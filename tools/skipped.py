#!/usr/bin/env python3
"""Names each case a ctest run skipped, and why, from the run's own log.

ctest says only "Skipped" for a test that skipped whole, and nothing for the cases a passing
test skipped inside itself (a QtTest function's QSKIP, a Python case's skipTest). This reads
what each test printed (Testing/Temporary/LastTest.log in the build folder given) and prints
one line per skipped case, "  test: case: reason", or nothing when nothing was skipped.
"""
import re
import sys
from pathlib import Path

# QtTest: "SKIP   : TestPack::releaseBuild() a build of its own"
QT_SKIP = re.compile(r"^SKIP\s+:\s+(\S+)\s*(.*)$")
# unittest, verbose: "test_update_raw (__main__.NetworkUpdater.test_update_raw) ... skipped 'why'",
# or the case's name on a line of its own when its docstring's first line follows it.
PY_CASE = re.compile(r"^(\w+) \(([\w.]+)\)")
PY_SKIP = re.compile(r"\.\.\. skipped '(.*)'$")
TEST_START = re.compile(r'^"(.+)" start time:')


def skipped_cases(log_text):
    """(test, case, reason) for each skipped case, each once, in the order they ran."""
    seen = []
    test = "?"
    py_case = "?"
    for line in log_text.splitlines():
        start = TEST_START.match(line)
        if start:
            test = start.group(1)
            continue
        named = PY_CASE.match(line)
        if named:
            # Python 3.11 names the case "module.Class.case", older ones "module.Class".
            parts = named.group(2).split(".")
            owner = parts[-2] if parts[-1] == named.group(1) and len(parts) > 2 else parts[-1]
            py_case = owner + "." + named.group(1)
        qt = QT_SKIP.match(line)
        py = PY_SKIP.search(line)
        if qt:
            case = (test, qt.group(1), qt.group(2).strip())
        elif py:
            case = (test, py_case, py.group(1))
        else:
            continue
        if case not in seen:
            seen.append(case)
    return seen


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: skipped.py BUILD_DIR")
    log = Path(sys.argv[1]) / "Testing" / "Temporary" / "LastTest.log"
    try:
        text = log.read_text(errors="replace")
    except OSError:
        return
    for test, case, reason in skipped_cases(text):
        print(f"  {test}: {case}: {reason or 'no reason given'}")


if __name__ == "__main__":
    main()
