"""The report of a finished run, headed for bench/results/."""

from .sampling import WK_CATEGORIES


def report_text(figures, checks, run):
    out = [f"### Run of {run['started']} ({run['minutes_run']:.1f} min, warm-up {run['warmup_min']:.1f} min)", "",
           f"Machine load (1-minute load average, 8 vCPU shared with other work): {run['load_start']:.1f} at the "
           f"start, {run['load_end']:.1f} at the end, mean {run['load_mean']:.1f} over the samples"
           + (f" (range {run['load_min']:.1f}–{run['load_max']:.1f})" if "load_min" in run else "")
           + f". Command: `{run['command']}`", "",
           "| process | RSS start → end | growth last window (fit / ends) | anon start → end | anon growth (fit) "
           "| threads after warm-up: floor first → last (range) | fds, same | CPU mean / max |",
           "|---|---|---|---|---|---|---|---|"]
    for role in ("program", "WebKitWebProcess", "WebKitNetworkProcess"):
        f = figures.get(role)
        if not f:
            continue
        cpu = (f"{f['cpu_mean_pct']:.1f} % / {f['cpu_max_pct']:.1f} %" if f["cpu_mean_pct"] is not None else "–")
        out.append(f"| {role} | {f['rss_start_mb']:.1f} → {f['rss_end_mb']:.1f} MB | "
                   f"{f['rss_growth_fit_mb']:+.2f} / {f['rss_growth_mb']:+.2f} MB over {f['window_min']:.0f} min | "
                   f"{f['anon_start_mb']:.1f} → {f['anon_end_mb']:.1f} MB | {f['anon_growth_fit_mb']:+.2f} MB | "
                   f"{f['threads_first']:g} → {f['threads_last']:g} ({f['threads'][0]}–{f['threads'][1]}) | "
                   f"{f['fds_first']:g} → {f['fds_last']:g} ({f['fds'][0]}–{f['fds'][1]}) | {cpu} |")
    for role, whose in (("program", "The program's"), ("WebKitWebProcess", "The web process's")):
        split = figures.get(role, {}).get("anon_split_growth_mb")
        if split:
            out += ["", f"{whose} anonymous memory over the same window, by kind: " + ", ".join(
                f"{k[:-3].replace('_', ' ')} {v:+.2f} MB" for k, v in split.items())
                + " (arenas: glibc's per-thread malloc arenas)."]
    web = figures.get("WebKitWebProcess", {})
    if web.get("page"):
        labels = {"anon_after_gc_kb": "web process anonymous memory right after a forced collection",
                  "dom_nodes": "page's DOM elements",
                  **{f"wk_{c}_kb": f"WebKit's memory category “{c}”" for c in WK_CATEGORIES}}
        out += ["", f"The web process, page side (a forced full collection every few minutes; growth "
                    f"fitted over the last {web['window_min']:.0f} min):", ""]
        for key, p in web["page"].items():
            if not p["first"] and not p["last"] and not p["growth_fit"]:
                continue  # a category this build of WebKit does not count
            mb = key.endswith("_kb")
            val = (lambda v: f"{v / 1024:.1f} MB") if mb else (lambda v: f"{v:g}")
            growth = ("–" if p["growth_fit"] is None else
                      f"{p['growth_fit'] / 1024:+.2f} MB" if mb else f"{p['growth_fit']:+.0f}")
            out.append(f"- {labels[key]}: {val(p['first'])} → {val(p['last'])}, growth {growth} "
                       f"({p['n']} points in the window)")
    snap = figures.get("heap_snapshots")
    if snap:
        out += ["", f"The page's JavaScript heap, live after a full collection (heap snapshots at "
                    f"{snap['t'][0] / 60:.1f} and {snap['t'][1] / 60:.1f} min): {snap['js_heap_kb'][0] / 1024:.2f} → "
                    f"{snap['js_heap_kb'][1] / 1024:.2f} MB, {snap['js_cells'][0]} → {snap['js_cells'][1]} cells; "
                    "cells that changed most by class: "
                + (", ".join(f"{n} {x} → {y} ({d / 1024:+.1f} KB)" for n, x, y, d in snap["classes"]) or "none")
                + "."]
    if "thread_floor_diff" in web:
        diff = web["thread_floor_diff"]
        out += ["", f"The web process's threads at its floor ({web['thread_floor_at'][0] / 60:.1f} min → "
                    f"{web['thread_floor_at'][1] / 60:.1f} min), by name, where they differ: "
                + (", ".join(f"{n} {a} → {b}" for n, (a, b) in diff.items()) or "none") + "."]
    out += ["", "| zones | status intervals | p50 | p99 | max |", "|---|---|---|---|---|"]
    for kind, r in sorted(figures["rhythm"].items()):
        fmt = (lambda v: f"{v:.2f} s" if v is not None else "–")
        out.append(f"| {kind} | {r['n']} | {fmt(r['p50'])} | {fmt(r['p99'])} | {fmt(r['max'])} |")
    u = run["user"]
    out += ["", f"Activity: {figures['consoles']['writes']} fader writes, {run['udp_sent']} UDP commands, "
                f"{u['browses']} browses ({u['browse_failures']} failed), {u['location_loads']} location loads "
                f"({u['location_failures']} failed), {figures['flap_returns']} returns of flapping zones.", ""]
    for ok, text in checks:
        out.append(f"- {'PASS' if ok else 'FAIL'} {text}")
    if u["errors"]:
        out += ["", "Page actions that failed (first 10):"] + [f"- {e}" for e in u["errors"][:10]]
    return "\n".join(out) + "\n"
