"""Runs every *_window_test.py here (or the modules named on the command line) and appends "passed failed skipped" to the
file named by PELLAX_COUNTS. Must run inside a network namespace of its own (scripts/suites/window.sh makes one)."""
import os
import sys
import unittest
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here))

loader = unittest.TestLoader()
if len(sys.argv) > 1:
    suite = unittest.TestSuite(loader.loadTestsFromName(name) for name in sys.argv[1:])
else:
    suite = loader.discover(str(here), pattern="*_window_test.py", top_level_dir=str(here))
result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
skipped = len(result.skipped)
passed = result.testsRun - failed - skipped
counts = os.environ.get("PELLAX_COUNTS")
if counts:
    with open(counts, "a") as f:
        f.write(f"{passed} {failed} {skipped}\n")
print(f"window: {passed} passed, {failed} failed, {skipped} skipped")
sys.exit(0 if failed == 0 and result.testsRun > 0 else 1)
