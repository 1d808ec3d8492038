#!/usr/bin/env python3
"""Where the time of a UDP remote command goes, hop by hop: runs bench_desktop's BM_RemoteToSpeaker/Udp/1 and,
while it sends its datagrams, records the syscalls of the bench, the program and its web process with perf (clock
CLOCK_MONOTONIC). For each datagram that ended in a zone command's connect it reports the time from the datagram to
the program's main thread, from there to the web process, inside the web process, and from its last step to the
pool thread's connect to the speaker. Needs root (perf and the bench's network namespace).

It also reports the web process's main thread: its busy spans (from one wait of its main loop to the next, time
taken away by the scheduler included) and, for the slowest commands, whether that thread was already busy when the
command's message reached the web process, and for how long it had been. `cards` 99 runs
BM_RemoteToSpeaker/Udp/99 instead of /1.

    python3 bench/remote_hops.py [build-dir] [seconds] [cards]
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build")
seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
cards = int(sys.argv[3]) if len(sys.argv) > 3 else 1
EVENTS = ["sched:sched_wakeup", "sched:sched_switch", "syscalls:sys_enter_sendto", "syscalls:sys_exit_recvfrom", "syscalls:sys_exit_recvmsg",
          "syscalls:sys_enter_sendmsg", "syscalls:sys_enter_connect", "syscalls:sys_enter_write", "syscalls:sys_enter_poll",
          "syscalls:sys_exit_poll"]


def children(pid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                stat = Path(f"/proc/{d}/stat").read_text()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid == pid:
                out.append((int(d), comm))
    return out


def descendant(pid, name):
    stack = [pid]
    while stack:
        for child, comm in children(stack.pop()):
            if comm.startswith(name):
                return child
            stack.append(child)
    return None


work = Path(tempfile.mkdtemp(prefix="pellax-hops-"))
bench = subprocess.Popen([str(build / "bench" / "bench_desktop"), f"--benchmark_filter=RemoteToSpeaker/Udp/{cards}/"],
                         stdout=open(work / "bench.txt", "w"), stderr=subprocess.STDOUT)
program = web = None
deadline = time.monotonic() + 120
while time.monotonic() < deadline and not (program and web):
    program = descendant(bench.pid, "vannodore-pella")
    web = descendant(program, "WebKitWebProces") if program else None
    time.sleep(0.2)
if not (program and web):
    sys.exit("the program or its web process never started")
bench_pid = descendant(bench.pid, "bench_desktop")  # the copy inside the namespace
time.sleep(8)  # start-up and the first polls
pids = ",".join(str(p) for p in (program, web, bench_pid) if p)
subprocess.run(["perf", "record", "-k", "mono", "-o", str(work / "hops.data"), "-p", pids,
                "-e", ",".join(EVENTS), "--", "sleep", str(seconds)])
# perf ends with an error when a recorded thread exits under it (the bench's last datagrams); what it wrote stands.
if not (work / "hops.data").exists():
    sys.exit("perf recorded nothing")
bench.wait()
text = subprocess.run(["perf", "script", "-i", str(work / "hops.data"), "-F", "comm,pid,tid,time,event,trace"],
                      capture_output=True, text=True).stdout

ev = []
for line in text.splitlines():
    m = re.match(r"\s*(.+?)\s+(\d+)/(\d+)\s+([\d.]+):\s+(?:syscalls|sched):(\S+):\s*(.*)", line)
    if m:
        comm, pid, tid, t, e, rest = m.groups()
        ev.append((float(t), comm, int(pid), int(tid), e, rest))
ev.sort()
sched = [e for e in ev if e[4] == "sched_wakeup"]
polls = [e for e in ev if e[3] == web and e[4] in ("sys_enter_poll", "sys_exit_poll")]
ev = [e for e in ev if not e[4].startswith("sched_") and not e[4].endswith("_poll")]
ours = {program, web}
tids = {e[3] for e in ev if e[2] in ours}
first_after = {}  # tid -> sorted times of its syscalls
for e in ev:
    first_after.setdefault(e[3], []).append(e[0])


def runnable_wait(t_from, t_to):
    """Time the program's and the web process's threads spent woken but not yet running, between two instants."""
    total = 0.0
    for t, comm, pid, tid, e, rest in sched:
        if not t_from <= t <= t_to:
            continue
        m = re.search(r"pid=(\d+)", rest)
        woken = int(m.group(1)) if m else None
        if woken not in tids:
            continue
        times = first_after.get(woken, [])
        nxt = next((x for x in times if x >= t), None)  # its first syscall once running
        if nxt is not None and nxt <= t_to:
            total += nxt - t
    return total


def web_main_spans():
    """The web process's main thread busy: from the end of a poll() of its main loop to the start of the next one
    that waits (a poll that returns within 50 µs does not end a span)."""
    spans, start, entered = [], None, None
    for t, comm, pid, tid, e, rest in polls:
        if e == "sys_enter_poll":
            entered = t
        elif entered is not None:
            if start is not None and t - entered > 50e-6:
                spans.append((start, entered))
                start = None
            if start is None:
                start = t
    return spans


def command_connect(e):
    """A zone command's connect to the speaker (the pool's thread), or the bare forwarder's in the bench."""
    return e[4] == "sys_enter_connect" and (e[2] == bench_pid or (e[2] == program and e[1].startswith("zone-blocking")))


spans = web_main_spans()
rows = []
for i, (t0, comm, pid, tid, e, rest) in enumerate(ev):
    if pid != bench_pid or e != "sys_enter_sendto" or "len: 0x00000006" not in rest:
        continue
    j, steps = i + 1, []
    while j < len(ev) and ev[j][0] - t0 < 1.0 and not command_connect(ev[j]):
        steps.append(ev[j])
        j += 1
    if j == len(ev) or ev[j][2] != program:
        continue  # a datagram to the bare forwarder
    main = [s for s in steps if s[2] == program and s[3] == program]
    in_web = [s for s in steps if s[2] == web]
    if not main or not in_web:
        continue
    arrival = in_web[0][0]
    busy = next((a for a, b in spans if a < arrival < b), None)  # the main thread already busy then
    rows.append([(main[0][0] - t0) * 1e3, (arrival - main[0][0]) * 1e3, (in_web[-1][0] - arrival) * 1e3,
                 (ev[j][0] - in_web[-1][0]) * 1e3, (ev[j][0] - t0) * 1e3, runnable_wait(t0, ev[j][0]) * 1e3,
                 (arrival - busy) * 1e3 if busy is not None else None])
names = ["datagram -> main thread", "main thread -> web process", "inside the web process",
         "web process -> pool connect", "datagram -> connect", "  of which woken, waiting for a CPU"]
print(f"{len(rows)} datagrams through the program (bench output in {work / 'bench.txt'})")
print(f"{'hop':36} {'p50 ms':>8} {'p90 ms':>8} {'max ms':>8}")
for c, name in enumerate(names):
    values = sorted(r[c] for r in rows)
    if values:
        p90 = values[min(len(values) - 1, int(0.9 * len(values)))]
        print(f"{name:36} {statistics.median(values):8.3f} {p90:8.3f} {values[-1]:8.3f}")
slow = sorted(rows, key=lambda r: -r[4])[:5]
print("slowest: total / woken-but-waiting ms:", ", ".join(f"{r[4]:.1f} / {r[5]:.1f}" for r in slow))
print("slowest: the web process's main thread already busy when the message came, for ms:",
      ", ".join("no" if r[6] is None else f"{r[6]:.1f}" for r in slow))
lengths = sorted((b - a) * 1e3 for a, b in spans)
if lengths:
    recorded = (ev[-1][0] - ev[0][0]) if ev else 1.0
    long_spans = [x for x in lengths if x >= 20]
    print(f"web process main thread: {len(lengths)} busy spans, p50 {statistics.median(lengths):.2f} ms, "
          f"p99 {lengths[min(len(lengths) - 1, int(0.99 * len(lengths)))]:.1f} ms, max {lengths[-1]:.1f} ms; "
          f"{len(long_spans) / recorded:.2f} a second of 20 ms or more (p50 "
          f"{statistics.median(long_spans) if long_spans else 0:.1f} ms), busy {100 * sum(lengths) / 1e3 / recorded:.1f} % "
          "of the time")
