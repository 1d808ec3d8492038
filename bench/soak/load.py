"""The load on the program: control-API consoles, the UDP remote and a user at the page."""

import asyncio
import json
import random
import threading
import time

from .setup import CARDS, ROTATION, UDP_PORT, WS_PORT, WS_TOKEN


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


def udp_remote(stop: threading.Event, stats):
    import socket
    rng = random.Random(7)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        while not stop.wait(3.0):
            card = rng.randint(1, CARDS)
            word = rng.choice(("PLAY", "STOP"))
            s.sendto(f"{word}{card:02d}".encode(), ("127.0.0.1", UDP_PORT))
            stats["udp_sent"] = stats.get("udp_sent", 0) + 1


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
