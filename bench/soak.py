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
`bench/soak.py --report DIR` prints the report of a finished run again.
"""
import argparse
import array
import asyncio
import bisect
import csv
import gzip
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
POLL_INTERVAL_S = 1.5  # the registry's pause between two polls of a zone
WS_PORT = 9258
UDP_PORT = 9257
WS_TOKEN = "soak-desk"
CARDS = 99
ROTATION = 33  # location "Soak B" is "Soak A" with its zones moved this many places along the strip
WEBKIT_ROLES = {"WebKitWebProces": "WebKitWebProcess", "WebKitNetworkPr": "WebKitNetworkProcess"}


# --- The household -----------------------------------------------------------------------------------------------

# (kind, how many, simulator options). Kinds starting with "healthy" are held to the rhythm target; "dead-refused"
# has no simulator at all (nothing listens there); "flapping" speakers each run in a simulator of their own, which
# the soak stops and starts again.
LIBRARY = ["--library", "24,6,20"]
KINDS = [
    ("healthy-playing", 40, ["--playing"] + LIBRARY),
    ("healthy-radio", 10, ["--radio"] + LIBRARY),
    ("healthy-paused", 10, ["--paused"] + LIBRARY),
    ("healthy-stopped", 10, ["--stopped"] + LIBRARY),
    ("slow-400ms", 5, ["--playing", "--delay-ms", "400"] + LIBRARY),
    ("slow-6s", 2, ["--playing", "--delay-ms", "6000"]),
    ("garbage-body", 4, ["--garbage", "body"]),
    ("garbage-raw", 4, ["--garbage", "raw"]),
    ("dead-hung", 3, ["--hang"]),
    ("dead-refused", 4, None),
    ("flapping", 7, ["--playing"] + LIBRARY),
]


def household():
    """[(address, kind)] for 127.0.0.2 .. 127.0.0.100, the faulty kinds spread along the strip."""
    healthy = [k for k, n, _ in KINDS if k.startswith("healthy") for _ in range(n)]
    faulty = [k for k, n, _ in KINDS if not k.startswith("healthy") for _ in range(n)]
    order = []
    step = CARDS / len(faulty)
    slots = {int(i * step + step / 2) for i in range(len(faulty))}
    fi = hi = 0
    for i in range(CARDS):
        if i in slots and fi < len(faulty):
            order.append(faulty[fi])
            fi += 1
        else:
            order.append(healthy[hi])
            hi += 1
    return [(f"127.0.0.{i + 2}", kind) for i, kind in enumerate(order)]


def settings_document(zones):
    """settings.json with 99 cards on the 99 zones, two saved locations, the remote and the control API on."""
    cards = [{"id": str(uuid.uuid4()), "name": f"{i + 1:02d} {kind}", "ip": ip, "zone": f"Room {ip}"}
             for i, (ip, kind) in enumerate(zones)]

    def location(lid, name, shift):
        placed = [zones[(i + shift) % CARDS] for i in range(CARDS)]
        return {"id": lid, "name": name,
                "players": [{"name": f"{i + 1:02d} {kind}", "ip": ip, "zone": f"Room {ip}"}
                            for i, (ip, kind) in enumerate(placed)]}

    return {
        "players": cards,
        "locations": [location("loc-soak-a", "Soak A", 0), location("loc-soak-b", "Soak B", ROTATION)],
        "udp": {"port": UDP_PORT, "enabled": True},
        "wsApi": {"port": WS_PORT, "enabled": True, "faderMaxPlus10Db": False, "token": WS_TOKEN},
        "mixerOpen": False,
    }


# --- Simulated speakers and their request log --------------------------------------------------------------------

class PollLog:
    """Every GetTransportInfo (the first request of each poll) per address, as (simulator run, its own clock).
    Each simulator run's clock is placed on ours by the smallest delay seen between its stamp and our reading."""

    def __init__(self):
        self.lock = threading.Lock()
        self.polls = {}  # address -> (array of run ids, array of ms)
        self.offset = {}  # run id -> seconds to add to ms / 1000 for time.monotonic()
        self.actions = {}  # action -> count, every request
        self.next_run = 0

    def new_run(self):
        with self.lock:
            self.next_run += 1
            return self.next_run

    def add(self, run, arrival, record):
        ms = record.get("ms", 0)
        action = record.get("action") or record.get("path", "")
        with self.lock:
            off = arrival - ms / 1000.0
            if run not in self.offset or off < self.offset[run]:
                self.offset[run] = off
            self.actions[action] = self.actions.get(action, 0) + 1
            if action == "GetTransportInfo":
                runs, stamps = self.polls.setdefault(record["address"], (array.array("i"), array.array("d")))
                runs.append(run)
                stamps.append(float(ms))

    def times(self, address):
        """Poll start times of `address` on our clock, in order."""
        with self.lock:
            runs, stamps = self.polls.get(address, ((), ()))
            return sorted(self.offset[r] + ms / 1000.0 for r, ms in zip(runs, stamps))


class Simulator:
    """One pellax-speaker-sim process; its request log (stdout) is read on a thread of its own."""

    def __init__(self, binary, addresses, options, log: PollLog, err_path):
        self.addresses = addresses
        self.log = log
        self.run = log.new_run()
        args = [str(binary)] + options
        for a in addresses:
            args += ["--address", a]
        self.err = open(err_path, "ab")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.err, bufsize=1 << 16)
        listening = [self.proc.stdout.readline().decode().strip() for _ in addresses]
        self.listening_at = time.monotonic()
        if listening != addresses:
            self.stop()
            raise RuntimeError(f"simulator for {addresses[:3]}... did not start: {listening[:3]}")
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            arrival = time.monotonic()
            try:
                record = json.loads(line)
            except ValueError:
                continue
            self.log.add(self.run, arrival, record)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        if getattr(self, "thread", None):
            self.thread.join(10)
        self.err.close()


class Flapper:
    """Speakers that go away (their simulator stops) and come back (a new one starts) on a fixed rhythm,
    each with its own phase."""

    def __init__(self, binary, addresses, options, log, workdir, on_s, off_s):
        self.binary, self.options, self.log, self.workdir = binary, options, log, workdir
        self.on_s, self.off_s = on_s, off_s
        self.sims = {a: None for a in addresses}
        self.returns = []  # (address, moment it listened again)
        self.departures = []  # (address, moment it went away)
        self._stop = threading.Event()
        self._thread = None

    def _start(self, address):
        self.sims[address] = Simulator(self.binary, [address], self.options, self.log,
                                       self.workdir / f"sim-{address}.err")
        return self.sims[address].listening_at

    def start_all(self):
        for a in self.sims:
            self._start(a)

    def run(self, t0):
        period = self.on_s + self.off_s
        n = len(self.sims)
        # First departure after a full "on" stretch, then staggered so that departures spread over the period.
        plan = {a: t0 + self.on_s * 0.5 + k * period / n for k, a in enumerate(self.sims)}
        online = {a: True for a in self.sims}

        def loop():
            while not self._stop.wait(0.1):
                now = time.monotonic()
                for a, due in plan.items():
                    if now < due:
                        continue
                    if online[a]:
                        self.sims[a].stop()
                        self.departures.append((a, time.monotonic()))
                        online[a] = False
                        plan[a] = now + self.off_s
                    else:
                        try:
                            self.returns.append((a, self._start(a)))
                            online[a] = True
                        except (RuntimeError, OSError) as e:
                            print(f"soak: flapping speaker {a} did not come back: {e}", flush=True)
                        plan[a] = now + self.on_s

        self._thread = threading.Thread(target=loop, name="flapper", daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(30)
        for s in self.sims.values():
            if s:
                s.stop()


# --- Process sampling --------------------------------------------------------------------------------------------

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


# --- Control-API consoles ----------------------------------------------------------------------------------------

class Consoles:
    """Five consoles on the control API, on one event loop: a fader writer (one write every 2 s), one that reconnects
    every 2 minutes, and three that stay subscribed, one of them also reading a fader every 15 s."""

    def __init__(self, faders, t_end):
        self.faders = faders
        self.t_end = t_end
        self.stats = {"writes": 0, "writes_answered": 0, "writes_ok": 0, "write_ms": [], "write_failures": [],
                      "gets": 0, "gets_answered": 0, "connects": 0, "connect_failures": 0, "updates": 0,
                      "reconnects": 0}
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self._all(),), name="consoles",
                                       daemon=True)

    def start(self):
        self.thread.start()

    def join(self):
        self.thread.join(60)

    async def _session(self):
        import websockets
        ws = await websockets.connect(f"ws://127.0.0.1:{WS_PORT}/audio", ping_interval=None, close_timeout=5,
                                      max_size=2**24, open_timeout=10)
        self.stats["connects"] += 1
        return ws

    async def _reply(self, ws, msg_id, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                message = json.loads(await asyncio.wait_for(ws.recv(), left))
            except asyncio.TimeoutError:
                return None
            if message.get("method") == "update":
                self.stats["updates"] += 1
                continue
            if message.get("msgID") == msg_id:
                return message

    async def _open(self, subscribe=True):
        """A connected, authenticated (and subscribed) console, or None after a failure (counted)."""
        try:
            ws = await self._session()
            await ws.send(json.dumps({"msgID": 1, "method": "auth", "token": WS_TOKEN}))
            ok = (await self._reply(ws, 1) or {}).get("success") is True
            if ok and subscribe:
                await ws.send(json.dumps({"msgID": 2, "method": "subscribe", "path": "/audio/mixers/0/faders"}))
                ok = (await self._reply(ws, 2) or {}).get("success") is True
            if ok:
                return ws
            await ws.close()
        except Exception as e:  # noqa: BLE001 - any failure to connect is a counted failure
            self.stats.setdefault("connect_errors", []).append(f"{time.monotonic():.0f}: {e!r}"[:200])
        self.stats["connect_failures"] += 1
        return None

    async def _writer(self):
        ws, msg_id, n = None, 10, 0
        while time.monotonic() < self.t_end:
            if ws is None:
                ws = await self._open(subscribe=False)
                if ws is None:
                    await asyncio.sleep(2)
                    continue
            fader = self.faders[n % len(self.faders)]
            level = -40.0 + (n * 7) % 35  # -40 .. -6 dB
            n += 1
            msg_id += 1
            request = {"msgID": msg_id, "method": "set", "path": f"/audio/mixers/0/faders/{fader}/fader",
                       "payload": level}
            started = time.monotonic()
            self.stats["writes"] += 1
            try:
                await ws.send(json.dumps(request))
                reply = await self._reply(ws, msg_id)
            except Exception as e:  # noqa: BLE001 - the connection dropped: the write went unanswered
                reply = None
                self.stats["write_failures"].append(f"{started:.0f}: {e!r}"[:200])
                ws = None
            if reply is not None:
                self.stats["writes_answered"] += 1
                self.stats["write_ms"].append((time.monotonic() - started) * 1000)
                if reply.get("success") is True:
                    self.stats["writes_ok"] += 1
                else:
                    self.stats["write_failures"].append(json.dumps(reply)[:200])
            elif ws is not None:
                self.stats["write_failures"].append(f"{started:.0f}: no answer to {request}")
            await asyncio.sleep(max(0.0, started + 2.0 - time.monotonic()))
        if ws is not None:
            await ws.close()

    async def _listener(self, reader_every=None):
        ws, msg_id, next_get = None, 100, time.monotonic() + (reader_every or 0)
        while time.monotonic() < self.t_end:
            if ws is None:
                ws = await self._open()
                if ws is None:
                    await asyncio.sleep(2)
                    continue
            try:
                if reader_every and time.monotonic() >= next_get:
                    next_get = time.monotonic() + reader_every
                    msg_id += 1
                    self.stats["gets"] += 1
                    await ws.send(json.dumps({"msgID": msg_id, "method": "get",
                                              "path": f"/audio/mixers/0/faders/{random.choice(self.faders)}"}))
                    if await self._reply(ws, msg_id) is not None:
                        self.stats["gets_answered"] += 1
                    continue
                await self._reply(ws, -1, timeout=1.0)  # reads updates for a second
            except Exception:  # noqa: BLE001 - the connection dropped; open a new one
                ws = None
        if ws is not None:
            await ws.close()

    async def _reconnector(self):
        while time.monotonic() < self.t_end:
            ws = await self._open()
            if ws is None:
                await asyncio.sleep(2)
                continue
            until = min(self.t_end, time.monotonic() + 120)
            try:
                while time.monotonic() < min(until, self.t_end):
                    await self._reply(ws, -1, timeout=1.0)
            except Exception:  # noqa: BLE001
                pass
            await ws.close()
            self.stats["reconnects"] += 1

    async def _all(self):
        await asyncio.gather(self._writer(), self._reconnector(), self._listener(reader_every=15),
                             self._listener(), self._listener())


# --- The UDP remote ----------------------------------------------------------------------------------------------

def udp_remote(stop: threading.Event, stats):
    import socket
    rng = random.Random(7)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        while not stop.wait(3.0):
            card = rng.randint(1, CARDS)
            word = rng.choice(("PLAY", "STOP"))
            s.sendto(f"{word}{card:02d}".encode(), ("127.0.0.1", UDP_PORT))
            stats["udp_sent"] = stats.get("udp_sent", 0) + 1


# --- The user at the page ----------------------------------------------------------------------------------------

class User:
    """Browses a card's My Sonos lists now and then, and loads the other location every few minutes, through the
    window as a user would (the window tests' rig: pointer and keys through the X server, reading through the
    inspector)."""

    def __init__(self, pw, page, rig, cards, zones, out_dir, browse_every, location_every):
        self.pw, self.page, self.rig = pw, page, rig
        self.cards = cards
        self.kind_of = dict(zones)
        self.zones = zones
        self.out_dir = out_dir
        self.browse_every, self.location_every = browse_every, location_every
        self.shift = 0  # which location is on screen: 0 ("Soak A") or ROTATION ("Soak B")
        self.stats = {"browses": 0, "browse_failures": 0, "location_loads": 0, "location_failures": 0, "errors": []}
        self.rng = random.Random(11)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="user", daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(120)

    def _failed(self, what, e):
        self.stats["errors"].append(f"{time.strftime('%H:%M:%S')} {what}: {e}"[:300])
        if len(self.stats["errors"]) <= 5:
            try:
                self.rig.screenshot(f"soak-failed-{len(self.stats['errors'])}")
            except Exception:  # noqa: BLE001 - a picture is a courtesy
                pass
        try:
            self.page.key("Escape")
            self.page.key("Escape")
        except Exception:  # noqa: BLE001
            pass

    def _healthy_card(self):
        while True:
            n = self.rng.randrange(CARDS)
            if self.zones[(n + self.shift) % CARDS][1].startswith("healthy"):
                return n

    def browse(self):
        page = self.page
        n = self._healthy_card()
        card = f"#px-card-{self.cards[n]['id']}"
        page.click(css=f"{card} .tab", text="Favourites")
        page.wait(css=f"{card} .rowmeta", timeout=20)
        page.click(css=f"{card} .tab", text="Playlists")
        page.wait(css=f"{card} .rowmeta", text="Playlist", timeout=20)
        if self.rng.random() < 0.5:
            page.click(css=f"{card} .rowmeta", text="Playlist")
            page.wait(css=f"{card} .backrow button", timeout=20)
            page.click(css=f"{card} .backrow button")
        else:
            page.click(css=f"{card} .tab", text="Search")
            box = page.click(css=f"{card} input.search")
            for _ in range(len(box["value"] or "")):  # the card keeps its last query
                page.key("End")
                page.key("BackSpace")
            page.type_text("Track 1")
            page.key("Return")
            page.wait(css=f"{card} .rowmeta", timeout=20)
        page.click(css=f"{card} .tab", text="Favourites")

    def load_other_location(self):
        page = self.page
        name = "Soak B" if self.shift == 0 else "Soak A"
        page.click(css="#px-topbar button[aria-haspopup=menu]")
        page.click(css="[role=menuitem]", text="Configuration")
        page.wait(css="[role=dialog]", label="Configuration")
        selected = ("[...document.querySelectorAll('[role=tab]')].some((t) => t.textContent.trim() === 'Zones'"
                    " && t.getAttribute('aria-selected') === 'true')")
        page.click_until(selected, css="[role=tab]", text="Zones")
        page.click(css="[role=dialog] button", label=f"Load {name}")
        page.wait(css=".toast", text=f"Loaded “{name}”")
        self.shift = ROTATION if self.shift == 0 else 0
        page.key("Escape")
        page.wait_gone(css="[role=dialog]")

    def _run(self):
        next_browse = time.monotonic() + self.browse_every / 2
        next_location = time.monotonic() + self.location_every
        while not self._stop.wait(1.0):
            now = time.monotonic()
            if now >= next_location:
                next_location = now + self.location_every
                what, act = "location", self.load_other_location
            elif now >= next_browse:
                next_browse = now + self.browse_every
                what, act = "browse", self.browse
            else:
                continue
            self.stats["location_loads" if what == "location" else "browses"] += 1
            try:
                act()
            except (AssertionError, self.pw.InspectorError, OSError, ValueError) as e:
                self.stats[f"{what}_failures"] += 1
                self._failed(what, e)


# --- Figures and targets -----------------------------------------------------------------------------------------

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


# --- The run -----------------------------------------------------------------------------------------------------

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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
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
           str(Path(__file__).resolve()), *forward, "--out", args.out]
    return subprocess.call(cmd)


if __name__ == "__main__":
    sys.exit(main())
