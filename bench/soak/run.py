"""The run: the household, the program and the load started inside the namespace, the sampling loop, and the
command line."""

import argparse
import csv
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

from .load import Consoles, User, udp_remote
from .peers import Flapper, PollLog, Simulator
from .report import report_text
from .sampling import (CLK_TCK, PAGE_KEYS, SPLIT_KEYS, anonymous_split, descendants, fmt_kb, page_collected,
                       page_snapshot, sample_process, task_names, watched_processes)
from .setup import CARDS, KINDS, ROTATION, SOURCE_DIR, household, settings_document
from .stats import evaluate, snapshot_figures


def inside(args):
    os.environ["PELLAX_BUILD_DIR"] = str(Path(args.build_dir).resolve())
    sys.path.insert(0, str(SOURCE_DIR / "desktop" / "tests" / "window"))
    import pellax_window as pw

    out_dir = Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    pw.OUTPUT_DIR = out_dir  # the rig's screenshots go with the run's other output
    zones = household()
    doc = settings_document(zones)
    (out_dir / "household.json").write_text(json.dumps(zones))

    stop_requested = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop_requested.set())
    signal.signal(signal.SIGINT, lambda *_: stop_requested.set())

    rig = pw.Rig("soak")
    log = PollLog()
    sims, flapper, program = [], None, None
    run = {"started": time.strftime("%Y-%m-%d %H:%M"), "command": " ".join(["bench/soak.py"] + args.argv),
           "load_start": os.getloadavg()[0]}
    try:
        rig.settings_dir.mkdir(parents=True, exist_ok=True)
        (rig.settings_dir / "settings.json").write_text(json.dumps(doc, indent=2))
        for kind, _, options in KINDS:
            addresses = [ip for ip, k in zones if k == kind]
            if options is None:
                continue
            if kind == "flapping":
                flapper = Flapper(pw.SPEAKER_SIM, addresses, options, log, rig.dir, args.flap_on, args.flap_off)
                flapper.start_all()
                continue
            extra = ["--ssdp", "127.0.0.1"] if kind == "healthy-playing" else []
            sims.append(Simulator(pw.SPEAKER_SIM, addresses, options + extra, log, rig.dir / f"sim-{kind}.err"))

        if args.heaptrack:
            # The program runs under heaptrack through a wrapper; the figures are then the program's own process.
            wrapper = rig.dir / "under-heaptrack.sh"
            wrapper.write_text(f'#!/bin/sh\nexec heaptrack -o "{out_dir / "heaptrack"}" "{pw.PROGRAM}" "$@"\n')
            wrapper.chmod(0o755)
            real_program, pw.PROGRAM = pw.PROGRAM, wrapper
        program = rig.start()
        program_pid = program.proc.pid
        if args.heaptrack:
            program_pid = pw.eventually(lambda: next((p for p in [program.proc.pid] + descendants(program.proc.pid)
                                                      if os.path.realpath(f"/proc/{p}/exe") == str(real_program)),
                                                     None), 60, what="the program below heaptrack")
        page = program.wait_ready(120)
        page.wait_true(f"document.querySelectorAll('section.card, button.spine').length === {CARDS}", 60)
        healthy = [ip for ip, k in zones if k.startswith("healthy")]
        pw.eventually(lambda: all(log.times(ip) for ip in healthy), 60, 0.5, what="a first poll of every healthy zone")
        print(f"soak: program up with {CARDS} cards, every healthy zone polled; running {args.minutes} min "
              f"(output in {out_dir})", flush=True)

        t0 = time.monotonic()
        t_end = t0 + args.minutes * 60
        healthy_both = [n + 1 for n in range(CARDS)
                        if zones[n][1].startswith("healthy") and zones[(n + ROTATION) % CARDS][1].startswith("healthy")]
        consoles = Consoles(healthy_both, t_end)
        consoles.start()
        udp_stop, udp_stats = threading.Event(), {}
        udp = threading.Thread(target=udp_remote, args=(udp_stop, udp_stats), name="udp", daemon=True)
        udp.start()
        if args.hands_off:
            # Nobody at the page and no inspector session: what the web process does on its own. The page-side
            # figures and the browses and location loads are left out.
            page.inspector.close()
            args.browse_every = args.location_every = args.heap_every = 1e9
            args.heap_snapshots = 0
        user = User(pw, page, rig, doc["players"], zones, out_dir, args.browse_every, args.location_every)
        user.start()
        if flapper:
            flapper.run(t0)

        samples, last_ticks, loads = [], {}, []
        with open(out_dir / "samples.csv", "w", newline="") as f:
            writer = csv.writer(f)
            writer.writerow(["t_s", "role", "pid", "rss_kb", "anon_kb", "file_kb", "threads", "fds", "cpu_pct",
                             "load1", "cards_offline"] + list(SPLIT_KEYS) + list(PAGE_KEYS))
            next_sample, next_heap, snapshots = t0, t0, []
            while not stop_requested.is_set():
                now = time.monotonic()
                if now >= t_end + 0.5:
                    break
                if now < next_sample:
                    stop_requested.wait(min(next_sample, t_end + 0.5) - now)
                    continue
                next_sample += args.sample_s
                load1 = os.getloadavg()[0]
                loads.append(load1)
                try:
                    offline = None if args.hands_off else page.eval(
                        "document.querySelectorAll('section.card.offline').length")
                except pw.InspectorError:
                    offline = None
                if program.proc.poll() is not None:
                    print(f"soak: the program ended with {program.proc.returncode}", flush=True)
                    break
                last = next_sample >= t_end + 0.5
                heap_due = not args.hands_off and (now >= next_heap or last)  # every few minutes, and the last
                if heap_due:
                    next_heap += args.heap_every
                # The first snapshot once the warm-up is over, the last after the last sample, any others evenly
                # between: objects born between two and still alive at a third are what accumulates.
                first_at = min(args.warmup * 60, (t_end - t0) / 3)
                step = (t_end - t0 - first_at) / max(1, args.heap_snapshots - 1)
                snapshot_due = args.heap_snapshots > 0 and (
                    last or (len(snapshots) < args.heap_snapshots - 1
                             and now - t0 >= first_at + len(snapshots) * step))
                for role, pid in watched_processes(program_pid).items():
                    try:
                        s = sample_process(pid)
                        if role != "WebKitNetworkProcess":
                            s.update(anonymous_split(pid))
                        if role == "WebKitWebProcess":
                            s["tasks"] = task_names(pid)
                            if heap_due and (h := page_collected(page, pw)) is not None:
                                # The same process right after the collection: its memory without the saw-tooth.
                                s["anon_after_gc_kb"] = sample_process(pid)["anon_kb"]
                                s.update(h)
                    except OSError:
                        continue
                    prev = last_ticks.get(pid)
                    s["cpu_pct"] = ((s["ticks"] - prev[1]) / CLK_TCK / (now - prev[0]) * 100) if prev else None
                    last_ticks[pid] = (now, s["ticks"])
                    s.update(role=role, t=now - t0)
                    samples.append(s)
                    cpu = "" if s["cpu_pct"] is None else f"{s['cpu_pct']:.2f}"
                    writer.writerow([f"{s['t']:.1f}", role, pid, s["rss_kb"], s["anon_kb"], s["file_kb"],
                                     s["threads"], s["fds"], cpu, f"{load1:.2f}", offline]
                                    + [fmt_kb(s.get(k)) for k in SPLIT_KEYS + PAGE_KEYS])
                f.flush()
                if snapshot_due:
                    snap = page_snapshot(page, pw, out_dir / f"heap-{(now - t0) / 60:05.1f}min.json.gz")
                    snapshots.append({"t": now - t0, **snap} if snap else None)  # tried once either way
                    (out_dir / "heap-snapshots.json").write_text(json.dumps([x for x in snapshots if x]))
                prog = [s for s in samples if s["role"] == "program"]
                if prog:
                    p = prog[-1]
                    print(f"soak: {p['t'] / 60:5.1f} min  program rss {p['rss_kb'] / 1024:.1f} MB anon "
                          f"{p['anon_kb'] / 1024:.1f} MB threads {p['threads']} fds {p['fds']}  load {load1:.1f}  "
                          f"offline cards {offline}  writes {consoles.stats['writes_answered']}/"
                          f"{consoles.stats['writes']}", flush=True)

        t_stop = time.monotonic()
        user.stop()
        udp_stop.set()
        udp.join(10)
        consoles.t_end = t_stop
        consoles.join()
        if flapper:
            flapper.stop()
            flapper_data = {"returns": flapper.returns, "departures": flapper.departures}
        else:
            flapper_data = {"returns": [], "departures": []}
        exit_code = program.close(600 if args.heaptrack else 60)
        program = None
        run.update(t0=0.0, t_stop=t_stop - t0, minutes_run=(t_stop - t0) / 60,
                   warmup_min=min(args.warmup, (t_stop - t0) / 60 / 3),
                   load_end=os.getloadavg()[0], load_mean=statistics.fmean(loads) if loads else 0.0,
                   load_min=min(loads, default=0.0), load_max=max(loads, default=0.0),
                   consoles=consoles.stats, udp_sent=udp_stats.get("udp_sent", 0), user=user.stats,
                   exit_code=exit_code, sim_actions=log.actions)
        polls = {ip: [t - t0 for t in log.times(ip)] for ip, _ in zones}
        flaps = {"returns": [(a, t - t0) for a, t in flapper_data["returns"]],
                 "departures": [(a, t - t0) for a, t in flapper_data["departures"]]}
        (out_dir / "polls.json").write_text(json.dumps({"polls": polls, "flaps": flaps}))
        (out_dir / "samples.json").write_text(json.dumps(samples))
        (out_dir / "run.json").write_text(json.dumps(run, indent=1))
        for err in rig.dir.glob("sim-*.err"):
            if err.stat().st_size:
                (out_dir / err.name).write_bytes(err.read_bytes()[-200_000:])
        for i, p in enumerate(rig.programs):
            if p.log_path.exists():
                (out_dir / f"program-{i + 1}.log").write_bytes(p.log_path.read_bytes()[-2_000_000:])
        return finish(out_dir)
    finally:
        if program is not None:
            program.kill()
        if flapper:
            flapper.stop()
        for s in sims:
            s.stop()
        rig.stop()


def finish(out_dir):
    samples = json.loads((out_dir / "samples.json").read_text())
    data = json.loads((out_dir / "polls.json").read_text())
    run = json.loads((out_dir / "run.json").read_text())
    zones = [tuple(z) for z in json.loads((out_dir / "household.json").read_text())]
    figures, checks = evaluate(samples, data["polls"], zones, data["flaps"], run)
    snapshots = out_dir / "heap-snapshots.json"
    if snapshots.exists():
        figures["heap_snapshots"] = snapshot_figures(json.loads(snapshots.read_text()))
    text = report_text(figures, checks, run)
    (out_dir / "report.md").write_text(text)
    (out_dir / "summary.json").write_text(json.dumps({"figures": figures, "checks": checks}, indent=1))
    print(text, flush=True)
    return 0 if all(ok for ok, _ in checks) else 1


def main(doc, entry):
    """The command line of bench/soak.py (`entry`, re-executed inside the namespace); `doc` is its help text."""
    ap = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    ap.add_argument("--minutes", type=float, default=30.0, help="how long the soak runs once the program is up")
    ap.add_argument("--warmup", type=float, default=5.0, help="minutes before growth counts (at most a third)")
    ap.add_argument("--sample-s", type=float, default=30.0, help="seconds between two samples")
    ap.add_argument("--browse-every", type=float, default=20.0, help="seconds between two browses at the page")
    ap.add_argument("--location-every", type=float, default=300.0, help="seconds between two location loads")
    ap.add_argument("--flap-on", type=float, default=180.0, help="seconds a flapping speaker stays")
    ap.add_argument("--flap-off", type=float, default=60.0, help="seconds a flapping speaker stays away")
    ap.add_argument("--heap-every", type=float, default=150.0,
                    help="seconds between two forced collections of the page's JavaScript heap")
    ap.add_argument("--heap-snapshots", type=int, nargs="?", const=2, default=0, metavar="N",
                    help="N (default 2) snapshots of the page's JavaScript heap (after the warm-up, evenly between, "
                         "at the end), the first and last compared by class, each kept whole for bench/heap_diff.py; "
                         "each leaves the program's anonymous memory some 25 MB higher")
    ap.add_argument("--hands-off", action="store_true",
                    help="close the inspector once the page is up: no browses, location loads or page-side figures")
    ap.add_argument("--build-dir", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--out", default=None, help="output folder (default test-output/soak/<date-time>)")
    ap.add_argument("--heaptrack", action="store_true",
                    help="run the program under heaptrack (Debian package heaptrack); its data goes to the output")
    ap.add_argument("--report", metavar="DIR", help="print the report of a finished run in DIR and exit")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.argv = [a for a in sys.argv[1:] if a != "--inside"]
    if args.report:
        return finish(Path(args.report))
    if args.inside:
        return inside(args)

    build = Path(args.build_dir)
    for f in (build / "desktop" / "vannodore-pellax", build / "testing" / "pellax-speaker-sim"):
        if not os.access(f, os.X_OK):
            print(f"soak: {f} is not built", file=sys.stderr)
            return 2
    if args.out is None:
        args.out = str(SOURCE_DIR / "test-output" / "soak" / time.strftime("%Y%m%d-%H%M%S"))
    forward, skip = [], False
    for a in args.argv:  # the output folder is fixed here, so the inner run and this one agree on it
        if skip or a.startswith("--out="):
            skip = False
            continue
        if a == "--out":
            skip = True
            continue
        forward.append(a)
    cmd = ["unshare", "-n", "--", "sh", "-c",
           "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && "
           'exec dbus-run-session -- /usr/bin/python3 "$0" --inside "$@"',
           str(Path(entry).resolve()), *forward, "--out", args.out]
    return subprocess.call(cmd)
