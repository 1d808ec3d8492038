#!/usr/bin/python3
"""Soak of the whole program: the real build/desktop/vannodore-pellax with 99 cards in its real window, left running
against 99 simulated speakers of which some are slow, dead, answer garbage or come and go, while five control-API
consoles, a UDP remote and a user at the page keep it busy. Samples memory, threads, descriptors and CPU of the
program and of WebKit's processes, watches each zone's status rhythm at the speakers, and ends with pass/fail lines.

Run by hand, never in CI (see bench/README.md, "Soak"):

    /usr/bin/python3 bench/soak.py [--minutes 30] [--out DIR]

Everything runs inside a network namespace of its own (the script re-executes itself under `unshare -n` and a
private D-Bus session), on a private X server; nothing leaves that namespace's loopback. Output goes to DIR (default
test-output/soak/<date-time>): samples.csv (one line per process per sample, written as the run goes), polls.json,
summary.json, heap-snapshots.json (with --heap-snapshots) and report.md (the figures and the pass/fail lines, also
printed at the end).
`bench/soak.py --report DIR` prints the report of a finished run again. The code is in bench/soak/: setup (the
household and its settings), peers (simulated speakers), sampling, load (consoles, remote, user), stats (figures and
targets), report and run.
"""
import sys

from soak.run import main  # bench/soak/, found beside this file

if __name__ == "__main__":
    sys.exit(main(__doc__, __file__))
