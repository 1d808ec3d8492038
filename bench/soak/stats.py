"""Figures and targets: growth fits, floors, percentiles and the pass/fail lines of a finished run."""

import bisect
import statistics

from .sampling import PAGE_KEYS, SPLIT_KEYS
from .setup import POLL_INTERVAL_S


def fit_growth(points, span_s):
    """Least-squares slope of (t, value) times span_s."""
    if len(points) < 3:
        return None
    ts = [t for t, _ in points]
    vs = [v for _, v in points]
    mt, mv = statistics.fmean(ts), statistics.fmean(vs)
    den = sum((t - mt) ** 2 for t in ts)
    return sum((t - mt) * (v - mv) for t, v in zip(ts, vs)) / den * span_s if den else None


def percentile(values, q):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(round(q / 100 * (len(s) - 1))))]


def page_figures(rows, after, window, window_s, k):
    """The web process's page-side figures: each one's first and last value and its fitted growth over the window
    (its samples there are the forced collections, every few minutes); and the threads by name at the floor."""
    out = {"page": {}}
    for key in PAGE_KEYS:
        points = [(r["t"], r[key]) for r in rows if r.get(key) is not None]
        if not points:
            continue
        in_window = [(t, v) for t, v in points if t >= window[0]["t"]]
        out["page"][key] = {"first": points[0][1], "last": points[-1][1], "n": len(in_window),
                            "window_first": in_window[0][1] if in_window else None,
                            "growth_fit": fit_growth(in_window, window_s)}
    if all("tasks" in r for r in after):
        # The samples the thread floor was read from, as the check reads it: the first and the last third.
        first = min(after[:k], key=steady_threads)
        last = min(after[-k:], key=steady_threads)
        names = sorted(set(first["tasks"]) | set(last["tasks"]))
        out["thread_floor_diff"] = {n: [first["tasks"].get(n, 0), last["tasks"].get(n, 0)] for n in names
                                    if first["tasks"].get(n, 0) != last["tasks"].get(n, 0)}
        out["thread_floor_at"] = [first["t"], last["t"]]
    return out


def held_floor(counts):
    """The lowest count that held for two samples in a row (the lowest of all when there is only one sample)."""
    pairs = [max(a, b) for a, b in zip(counts, counts[1:])]
    return min(pairs) if pairs else min(counts)


# Threads that JavaScriptCore starts on demand and ends when idle (JIT compilers, GC helpers, the concurrent
# collector), and the sampler WebKit's inspector starts for the soak's own memory figures: their number follows the
# page's garbage and hot code from moment to moment, bounded by JavaScriptCore, so they are left out of the floor.
ON_DEMAND_THREADS = ("JITWorker", "HeapHelper", "ollector Thread", ": ResourceUsage")


def steady_threads(row):
    tasks = row.get("tasks")
    if not tasks:
        return row["threads"]
    return row["threads"] - sum(n for name, n in tasks.items() if name in ON_DEMAND_THREADS)


def low_floor(counts):
    """The tenth percentile of the counts (the lowest of the rest once the lowest tenth is set aside)."""
    ordered = sorted(counts)
    return ordered[len(ordered) // 10]


def snapshot_figures(snaps, top=8):
    """The first and last heap snapshot: live bytes and cells, and the classes whose cells changed most."""
    if len(snaps) < 2:
        return None
    a, b = snaps[0], snaps[-1]
    names = set(a["classes"]) | set(b["classes"])
    change = {n: [b["classes"].get(n, [0, 0])[i] - a["classes"].get(n, [0, 0])[i] for i in (0, 1)] for n in names}
    moved = sorted((n for n in names if change[n][0]), key=lambda n: -abs(change[n][0]))[:top]
    return {"t": [a["t"], b["t"]], "js_heap_kb": [a["js_heap_kb"], b["js_heap_kb"]],
            "js_cells": [a["js_cells"], b["js_cells"]],
            "classes": [[n, a["classes"].get(n, [0, 0])[0], b["classes"].get(n, [0, 0])[0], change[n][1]]
                        for n in moved]}


def evaluate(samples, polls, zones, flaps, run):
    """The figures and the pass/fail lines from a finished run's data."""
    minutes = run["minutes_run"]
    warm_s = run["warmup_min"] * 60
    end_s = minutes * 60
    rss_window_s = min(20 * 60, max(end_s - warm_s, 0))
    figures, checks = {}, []

    for role in ("program", "WebKitWebProcess", "WebKitNetworkProcess"):
        rows = [s for s in samples if s["role"] == role]
        if not rows:
            checks.append((False, f"{role}: never seen"))
            continue
        pids = sorted({r["pid"] for r in rows})
        last_pid = rows[-1]["pid"]
        rows = [r for r in rows if r["pid"] == last_pid]
        after = [r for r in rows if r["t"] >= warm_s] or rows
        window = [r for r in rows if r["t"] >= end_s - rss_window_s] or after
        cpu = [r["cpu_pct"] for r in after if r["cpu_pct"] is not None]
        # Transient threads and sockets (refreshes, command workers, requests in flight) add to the count, so growth
        # shows in the floor: the lowest count early after the warm-up against the lowest at the end. A thread
        # replaced just as a sample is taken dips the count for that one sample, so the threads' floor is the lowest
        # count held for two samples in a row. Sockets in flight step the descriptors by several at once, the lowest
        # step showing in one sample of twenty, so their floor is the tenth percentile.
        k = max(3, len(after) // 3)
        f = {
            "pids": pids,
            "rss_start_mb": rows[0]["rss_kb"] / 1024, "rss_end_mb": rows[-1]["rss_kb"] / 1024,
            "anon_start_mb": rows[0]["anon_kb"] / 1024, "anon_end_mb": rows[-1]["anon_kb"] / 1024,
            "window_min": (rows[-1]["t"] - window[0]["t"]) / 60,
            "rss_growth_mb": (window[-1]["rss_kb"] - window[0]["rss_kb"]) / 1024,
            "rss_growth_fit_mb": (fit_growth([(r["t"], r["rss_kb"]) for r in window], rss_window_s) or 0) / 1024,
            "anon_growth_mb": (window[-1]["anon_kb"] - window[0]["anon_kb"]) / 1024,
            "anon_growth_fit_mb": (fit_growth([(r["t"], r["anon_kb"]) for r in window], rss_window_s) or 0) / 1024,
            "threads": [min(steady_threads(r) for r in after), max(steady_threads(r) for r in after)],
            "threads_first": held_floor([steady_threads(r) for r in after[:k]]),
            "threads_last": held_floor([steady_threads(r) for r in after[-k:]]),
            "threads_pooled": any(steady_threads(r) != r["threads"] for r in after),
            "fds": [min(r["fds"] for r in after), max(r["fds"] for r in after)],
            "fds_first": low_floor([r["fds"] for r in after[:k]]),
            "fds_last": low_floor([r["fds"] for r in after[-k:]]),
            "cpu_mean_pct": statistics.fmean(cpu) if cpu else None,
            "cpu_max_pct": max(cpu) if cpu else None,
        }
        if role != "WebKitNetworkProcess" and "arenas_kb" in window[0]:
            f["anon_split_growth_mb"] = {k: (window[-1][k] - window[0][k]) / 1024 for k in SPLIT_KEYS}
        if role == "WebKitWebProcess":
            f.update(page_figures(rows, after, window, rss_window_s, k))
        figures[role] = f
        if len(pids) > 1:
            checks.append((False, f"{role}: restarted during the run (pids {pids}); figures are the last one's"))
        checks.append((f["threads_last"] <= f["threads_first"],
                       f"{role}: threads after warm-up, floor {f['threads_first']:g} -> {f['threads_last']:g} "
                       f"(range {f['threads'][0]}-{f['threads'][1]}"
                       + ("; JavaScriptCore's on-demand threads set aside" if f["threads_pooled"] else "")
                       + "): no growth"))
        checks.append((f["fds_last"] <= f["fds_first"],
                       f"{role}: descriptors after warm-up, floor {f['fds_first']:g} -> {f['fds_last']:g} "
                       f"(range {f['fds'][0]}-{f['fds'][1]}): no growth"))
        checks.append((f["rss_growth_fit_mb"] < 2.0,
                       f"{role}: RSS growth over the last {f['window_min']:.0f} min {f['rss_growth_fit_mb']:+.2f} MB "
                       f"(fitted; ends {f['rss_growth_mb']:+.2f} MB; anonymous {f['anon_growth_fit_mb']:+.2f} MB): "
                       f"under 2 MB"))
        # File-backed pages (the program's and WebKit's libraries) come and go with the machine's memory pressure;
        # a leak is anonymous memory, so that is held to the same bound on its own.
        checks.append((f["anon_growth_fit_mb"] < 2.0,
                       f"{role}: anonymous memory growth over the last {f['window_min']:.0f} min "
                       f"{f['anon_growth_fit_mb']:+.2f} MB (fitted; ends {f['anon_growth_mb']:+.2f} MB): under 2 MB"))

    # Status rhythm at the speakers, from the moment the soak's clock started until its activity stopped.
    t0, t_stop = run["t0"], run["t_stop"]
    by_kind = {}
    healthy_gaps, healthy_worst = [], {}
    for ip, kind in zones:
        times = [t for t in polls.get(ip, []) if t0 <= t <= t_stop]
        gaps = [b - a for a, b in zip(times, times[1:])]
        by_kind.setdefault(kind, []).extend(gaps)
        if kind.startswith("healthy"):
            healthy_gaps.extend(gaps)
            healthy_worst[ip] = max(gaps) if gaps else float("inf")
    interval = statistics.median(healthy_gaps) if healthy_gaps else POLL_INTERVAL_S
    interval_p99 = percentile(healthy_gaps, 99) or interval
    rhythm = {}
    for kind, gaps in by_kind.items():
        rhythm[kind] = {"n": len(gaps), "p50": percentile(gaps, 50), "p99": percentile(gaps, 99),
                        "max": max(gaps) if gaps else None}
    figures["rhythm"] = rhythm
    figures["interval_s"] = interval
    worst_ip = max(healthy_worst, key=healthy_worst.get) if healthy_worst else None
    worst = healthy_worst.get(worst_ip, float("inf"))
    checks.append((worst <= 3 * interval,
                   f"status rhythm: {len(healthy_worst)} healthy zones, interval p50 {interval:.2f} s, "
                   f"p99 {interval_p99:.2f} s, longest gap {worst:.2f} s ({worst_ip}): no gap over 3 intervals "
                   f"({3 * interval:.2f} s)"))

    # Flapping zones: the first poll after each return.
    latencies = []
    for ip, back in flaps["returns"]:
        times = polls.get(ip, [])
        i = bisect.bisect_left(times, back)
        if back <= t_stop:
            latencies.append(times[i] - back if i < len(times) else float("inf"))
    figures["flap_returns"] = len(latencies)
    figures["flap_latency_max_s"] = max(latencies) if latencies else None
    figures["flap_latency_p50_s"] = percentile(latencies, 50)
    if latencies:
        checks.append((max(latencies) <= interval_p99,
                       f"flapping zones: {len(latencies)} returns, first poll after a return p50 "
                       f"{percentile(latencies, 50):.2f} s, max {max(latencies):.2f} s: within one interval "
                       f"(healthy p99, {interval_p99:.2f} s)"))
    else:
        checks.append((minutes < 5, "flapping zones: no return seen"))

    c = run["consoles"]
    figures["consoles"] = {k: v for k, v in c.items() if k != "write_ms"}
    figures["write_ms_p50"] = percentile(c["write_ms"], 50)
    figures["write_ms_p99"] = percentile(c["write_ms"], 99)
    checks.append((c["writes"] > 0 and c["writes_answered"] == c["writes"] and c["writes_ok"] == c["writes"],
                   f"console writes: {c['writes']} sent, {c['writes_answered']} answered, {c['writes_ok']} "
                   f"successful (round trip p50 {figures['write_ms_p50'] or 0:.1f} ms, p99 "
                   f"{figures['write_ms_p99'] or 0:.1f} ms): every write answered"))
    checks.append((c["gets"] == c["gets_answered"] and c["connect_failures"] == 0,
                   f"consoles: {c['connects']} connections ({c['reconnects']} planned reconnects), "
                   f"{c['connect_failures']} failed, {c['gets_answered']}/{c['gets']} reads answered, "
                   f"{c['updates']} updates received"))
    checks.append((run["exit_code"] == 0, f"program alive to the end and closed with exit code {run['exit_code']}"))
    return figures, checks
