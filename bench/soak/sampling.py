"""Process sampling from procfs, and the page's side of the web process through the inspector."""

import gzip
import json
import os
from pathlib import Path

from .setup import WEBKIT_ROLES


CLK_TCK = os.sysconf("SC_CLK_TCK")


def read_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "Threads"):
                out[key] = int(value.split()[0])
    return out


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, stack = [], [root]
    while stack:
        for c in children.get(stack.pop(), []):
            out.append(c)
            stack.append(c)
    return out


def watched_processes(program_pid):
    """{role: pid} of the program and each WebKit process below it."""
    found = {"program": program_pid}
    for pid in descendants(program_pid):
        try:
            comm = Path(f"/proc/{pid}/comm").read_text().strip()
        except OSError:
            continue
        role = WEBKIT_ROLES.get(comm[:15])
        if role and role not in found:
            found[role] = pid
    return found


WK_CATEGORIES = ("javascript", "jit", "images", "layers", "page", "other")  # WebKit's inspector's Memory domain
SPLIT_KEYS = ("heap_kb", "arenas_kb", "stacks_kb", "other_anon_kb")
PAGE_KEYS = ("anon_after_gc_kb", "dom_nodes") + tuple(f"wk_{k}_kb" for k in WK_CATEGORIES)


def fmt_kb(v):
    return "" if v is None else f"{v:.0f}" if isinstance(v, float) else v


ARENA_ALIGN = 64 << 20  # glibc places each thread arena's heap at a multiple of its 64 MiB maximum
STACK_SIZE = 8 << 20


def anonymous_split(pid):
    """A process's anonymous memory by kind (KiB): the main heap, glibc's thread arenas, thread stacks, the rest."""
    out = {"heap_kb": 0, "arenas_kb": 0, "stacks_kb": 0, "other_anon_kb": 0}
    key = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                name = head[5].strip() if len(head) > 5 else ""
                key = ("heap_kb" if name == "[heap]" else "arenas_kb" if not name and lo % ARENA_ALIGN == 0
                       else "stacks_kb" if not name and hi - lo == STACK_SIZE else "other_anon_kb")
            elif head[0] == "Anonymous:" and key:
                out[key] += int(head[1])
    return out


def task_names(pid):
    """{thread name: how many} of a process."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name = Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
        except OSError:
            continue
        out[name] = out.get(name, 0) + 1
    return out


def page_collected(page, pw):
    """The page's side of the web process right after a forced full collection: WebKit's own memory categories
    (its "javascript" is the JavaScript heap) and the DOM's element count. None when the inspector did not answer."""
    try:
        page.inspector.command("Heap.gc")
        categories = page.inspector.memory_categories()
        dom = page.eval("document.getElementsByTagName('*').length")
    except pw.InspectorError as e:
        print(f"soak: no collection: {e}", flush=True)
        return None
    out = {"dom_nodes": dom}
    if categories:
        out.update({f"wk_{k}_kb": categories.get(k, 0) / 1024 for k in WK_CATEGORIES})
    return out


def page_snapshot(page, pw, keep=None):
    """The page's live JavaScript heap by class, from a heap snapshot: {"js_heap_kb", "js_cells", "classes":
    {class: [cells, bytes]}}. The snapshot document (tens of MB) is built in the web process and passes through the
    program's process (the inspector's server), which keeps about as much again in its malloc heap: a step in its
    figures, hence few snapshots and only when asked for. `keep`: a path where the whole document is written
    (gzipped), for bench/heap_diff.py."""
    try:
        snap = page.inspector.heap_snapshot()
    except (pw.InspectorError, ValueError, KeyError) as e:
        print(f"soak: no heap snapshot: {e}", flush=True)
        return None
    if keep is not None:
        with gzip.open(keep, "wt") as f:
            json.dump(snap, f)
    nodes, names = snap["nodes"], snap["nodeClassNames"]
    stride = 4 if snap.get("type", "Inspector") == "Inspector" else 7  # id, size, class, flags[, label, cell, wrapped]
    classes, total = {}, 0
    for i in range(0, len(nodes), stride):
        size, name = nodes[i + 1], names[nodes[i + 2]]
        total += size
        c = classes.setdefault(name, [0, 0])
        c[0] += 1
        c[1] += size
    return {"js_heap_kb": total / 1024, "js_cells": len(nodes) // stride, "classes": classes}


def sample_process(pid):
    st = read_status(pid)
    return {"pid": pid, "rss_kb": st.get("VmRSS", 0), "anon_kb": st.get("RssAnon", 0),
            "file_kb": st.get("RssFile", 0),
            "threads": st.get("Threads", 0), "fds": len(os.listdir(f"/proc/{pid}/fd")), "ticks": cpu_ticks(pid)}
