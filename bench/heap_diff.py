#!/usr/bin/env python3
"""Where a page's live JavaScript heap grows between two heap snapshots that bench/soak.py kept
(`--heap-snapshots N` writes heap-<minute>min.json.gz).

A snapshot's object ids do not carry over from one snapshot to the next, so objects cannot be matched one by one.
Instead every object is placed on its shortest path from the heap's roots (a breadth-first walk), the path written as
the classes and property names it passes through (array indices as []), and the objects under each path are counted
in both snapshots. The paths that gained the most objects or bytes name the structure that holds the growth.

    bench/heap_diff.py test-output/soak/<run>/heap-15.0min.json.gz test-output/soak/<run>/heap-60.0min.json.gz
"""

import argparse
import gzip
import json
from collections import defaultdict, deque


def load(path):
    with (gzip.open(path, "rt") if str(path).endswith(".gz") else open(path)) as f:
        return json.load(f)


def paths(snap, depth):
    """{path prefix (tuple of steps, at most `depth` long): [objects, bytes]} for every object under that prefix."""
    stride = 4 if snap.get("type", "Inspector") == "Inspector" else 7
    nodes, names = snap["nodes"], snap["nodeClassNames"]
    index = {nodes[i]: i // stride for i in range(0, len(nodes), stride)}
    size = [nodes[i + 1] for i in range(0, len(nodes), stride)]
    cls = [names[nodes[i + 2]] for i in range(0, len(nodes), stride)]
    edge_types, edge_names = snap["edgeTypes"], snap["edgeNames"]
    out_edges = defaultdict(list)
    edges = snap["edges"]
    for i in range(0, len(edges), 4):
        a, b, t, data = edges[i:i + 4]
        if a not in index or b not in index:
            continue
        kind = edge_types[t]
        label = edge_names[data] if kind in ("Property", "Variable") else ("[]" if kind == "Index" else "")
        out_edges[index[a]].append((index[b], label))

    root = index.get(0, 0)
    step = [None] * len(size)  # the step that first reached each object: (parent, "Class.label")
    step[root] = (None, "<root>")
    queue = deque([root])
    while queue:
        n = queue.popleft()
        for m, label in out_edges.get(n, ()):
            if step[m] is None:
                step[m] = (n, f"{cls[m]}" + (f" via {label}" if label else ""))
                queue.append(m)

    # Each object's path, cut at `depth`, built once per object from its parent's.
    path = [None] * len(size)
    order = []
    seen = [False] * len(size)
    queue = deque([root])
    seen[root] = True
    while queue:  # parents before children, as in the walk above
        n = queue.popleft()
        order.append(n)
        for m, _ in out_edges.get(n, ()):
            if not seen[m] and step[m] is not None and step[m][0] == n:
                seen[m] = True
                queue.append(m)
    for n in order:
        parent, label = step[n]
        path[n] = (label,) if parent is None else (path[parent] + (label,))[:depth]

    totals = defaultdict(lambda: [0, 0])
    unreached = [0, 0]
    for n in range(len(size)):
        if path[n] is None:
            unreached[0] += 1
            unreached[1] += size[n]
            continue
        p = path[n]
        for k in range(1, len(p) + 1):
            t = totals[p[:k]]
            t[0] += 1
            t[1] += size[n]
    return totals, unreached, (len(size), sum(size))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--depth", type=int, default=12, help="how many steps of each path are told apart")
    ap.add_argument("--top", type=int, default=25)
    args = ap.parse_args()
    a, a_unreached, a_all = paths(load(args.before), args.depth)
    b, b_unreached, b_all = paths(load(args.after), args.depth)
    print(f"objects {a_all[0]} -> {b_all[0]} ({b_all[0] - a_all[0]:+d}), "
          f"bytes {a_all[1] / 1e6:.2f} -> {b_all[1] / 1e6:.2f} MB ({(b_all[1] - a_all[1]) / 1e3:+.1f} KB); "
          f"not reached from a root: {a_unreached[0]} -> {b_unreached[0]}")
    change = {p: (b.get(p, [0, 0])[0] - a.get(p, [0, 0])[0], b.get(p, [0, 0])[1] - a.get(p, [0, 0])[1])
              for p in set(a) | set(b)}
    # The deepest paths that still hold a large share of the growth: drop a path when one of its children holds at
    # least 80 % of its change.
    children = defaultdict(list)
    for p in change:
        if len(p) > 1:
            children[p[:-1]].append(p)
    lead = []
    for p, (dn, db) in change.items():
        if db <= 0:
            continue
        if any(change[c][1] >= 0.8 * db for c in children.get(p, ())):
            continue
        lead.append(p)
    lead.sort(key=lambda p: -change[p][1])
    for p in lead[:args.top]:
        dn, db = change[p]
        before, after = a.get(p, [0, 0]), b.get(p, [0, 0])
        print(f"\n{db / 1e3:+9.1f} KB {dn:+7d} objects ({before[0]} -> {after[0]})")
        print("    " + "\n    ".join(p))


if __name__ == "__main__":
    main()
