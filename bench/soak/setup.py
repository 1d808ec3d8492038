"""The soak's set-up: its constants and the household of 99 zones with their settings."""

import re
import uuid
from pathlib import Path


SOURCE_DIR = Path(__file__).resolve().parents[2]


def _poll_interval_s():
    """POLL_INTERVAL of players/include/pellax_players/registry.hpp (milliseconds there), in seconds."""
    header = SOURCE_DIR / "players" / "include" / "pellax_players" / "registry.hpp"
    found = re.search(r"POLL_INTERVAL\{(\d+)\}", header.read_text())
    if not found:
        raise RuntimeError(f"no POLL_INTERVAL in {header}")
    return int(found.group(1)) / 1000.0


POLL_INTERVAL_S = _poll_interval_s()  # follows POLL_INTERVAL, the registry's pause between two polls of a zone
WS_PORT = 9258
UDP_PORT = 9257
WS_TOKEN = "soak-desk"
CARDS = 99
ROTATION = 33  # location "Soak B" is "Soak A" with its zones moved this many places along the strip
WEBKIT_ROLES = {"WebKitWebProces": "WebKitWebProcess", "WebKitNetworkPr": "WebKitNetworkProcess"}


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
