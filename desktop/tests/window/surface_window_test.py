"""The studio surface end to end: the real program in its window against a simulated household of four speakers.
Every step is checked twice: at the speakers (the SOAP requests they received) and on screen."""
import asyncio
import json
import re
import time
import unittest

import websockets

from pellax_window import SimHousehold, WindowTestCase, eventually, send_udp

SPEAKERS = ["127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"]
ROOM = {a: f"Room {a}" for a in SPEAKERS}
WS_PORT = 9258
WS_TOKEN = "desk7"
TAB_SELECTED = ("[...document.querySelectorAll('[role=tab]')].some((t) => t.textContent.trim() === '{}'"
                " && t.getAttribute('aria-selected') === 'true')")


def card_selector(page, n):
    """CSS id of the n-th card (1-based), in strip order."""
    ids = page.eval("[...document.querySelectorAll('section.card, button.spine')].map((e) => e.closest('[id]')?.id ?? '')")
    return f"#{ids[n - 1]}"


def card_state(page, n):
    sel = card_selector(page, n)
    return page.eval(f"""(() => {{ const c = document.querySelector({json.dumps(sel)});
      const t = (q) => c.querySelector(q)?.textContent.replace(/\\s+/g, ' ').trim() ?? null;
      return {{ name: t('.name'), badge: t('.state'), lines: [...c.querySelectorAll('.lines [title]')].map((e) => e.title),
               level: t('.volval') }}; }})()""")


async def control_api_session(actions):
    """Runs `actions(ws)` on one authenticated, subscribed control-API connection; returns what it returns."""
    async with websockets.connect(f"ws://127.0.0.1:{WS_PORT}/audio", ping_interval=None, close_timeout=5) as ws:
        async def exchange(request):
            await ws.send(json.dumps(request))
            while True:
                reply = json.loads(await asyncio.wait_for(ws.recv(), 10))
                if reply.get("method") != "update":
                    return reply
        assert (await exchange({"msgID": 1, "method": "auth", "token": WS_TOKEN}))["success"] is True
        assert (await exchange({"msgID": 2, "method": "subscribe", "path": "/audio/mixers/0/faders"}))["success"]
        return await actions(ws, exchange)


async def next_update_with(ws, predicate, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("no matching update from the control API")
        message = json.loads(await asyncio.wait_for(ws.recv(), left))
        if message.get("method") == "update" and predicate(message["payload"]):
            return message["payload"]


class SurfaceWindowTest(WindowTestCase):
    rig_name = "surface"

    def setUp(self):
        super().setUp()
        self.speakers = SimHousehold(self.rig, SPEAKERS)
        self.addCleanup(self.speakers.stop)

    def test_a_studio_day_from_an_empty_start_to_a_restart(self):
        rig, sim = self.rig, self.speakers
        program = rig.start()
        page = program.wait_ready()

        # --- Start with no settings: the quick search finds the household, the first card takes the first zone.
        eventually(lambda: {r["address"] for r in sim.requests() if r["action"] == "GetZoneGroupState"}, 30,
                   what="a zone search reaching the speakers")
        page.wait(css=".name", text=ROOM[SPEAKERS[0]])
        eventually(lambda: sim.since_mark("GetTransportInfo", SPEAKERS[0]), 20, what="card 1 polling its zone")
        page.wait(css=".rowmeta", label="Load Favourite 2 into the player")

        # --- Point cards at zones in the Configuration drawer: four cards, one zone each.
        page.click(css="#px-topbar button[aria-haspopup=menu]")
        page.click(css="[role=menuitem]", text="Configuration")
        page.wait(css="[role=dialog]", label="Configuration")
        for _ in range(3):
            page.click(css="[role=dialog] button", label="+")
        page.wait_true("document.querySelector('#cfg-players').value === '4'")
        for n in range(2, 5):
            self.assertTrue(page.choose(SPEAKERS[n - 1], label=f"Zone for player {n}"))
        for a in SPEAKERS:
            eventually(lambda a=a: sim.since_mark("GetTransportInfo", a), 20, what=f"a poll of {a}")
        page.key("Escape")
        page.wait_gone(css="[role=dialog]")
        eventually(lambda: page.texts("section.card .name") == [ROOM[a] for a in SPEAKERS], 15,
                   what="four cards named after their zones")

        # --- Browse the favourites on card 1, load one, start it with the card's play button.
        sim.mark()
        card1 = card_selector(page, 1)
        page.click(css=f"{card1} .tab", text="Favourites")
        page.click(css=f"{card1} .rowmeta", label="Load Favourite 2 into the player")
        eventually(lambda: card_state(page, 1)["badge"] == "Loaded", 10, what="card 1 armed")
        self.assertEqual(sim.since_mark(address=SPEAKERS[0], action="Play"), [], "loading never plays")
        page.click(css=f"{card1} .tx.big", label="Play")
        # The take goes to the zone (its metadata names it), then the zone is told to play.
        eventually(lambda: [r for r in sim.since_mark(address=SPEAKERS[0]) if "Favourite 2" in r["body"]], 15,
                   what="the take reaching card 1's zone")
        sim.wait_request("Play", SPEAKERS[0])
        eventually(lambda: "Favourite 2" in " ".join(card_state(page, 1)["lines"]), 15,
                   what="card 1 showing what it plays")
        page.wait(css=f"{card1} .tx.big", label="Pause")

        # --- The UDP remote: a take armed on card 2, PLAY02 starts it, STOP02 stops card 2's zone.
        card2 = card_selector(page, 2)
        page.click(css=f"{card2} .rowmeta", label="Load Favourite 3 into the player")
        eventually(lambda: card_state(page, 2)["badge"] == "Loaded", 10, what="card 2 armed")
        sim.mark()
        send_udp("PLAY02")
        eventually(lambda: [r for r in sim.since_mark(address=SPEAKERS[1]) if "Favourite 3" in r["body"]], 15,
                   what="card 2's take reaching its zone")
        sim.wait_request("Play", SPEAKERS[1])
        page.wait(css=f"{card2} .tx.big", label="Pause")
        send_udp("STOP02")
        sim.wait_request("Stop", SPEAKERS[1])
        page.wait(css=f"{card2} .tx.big", label="Play")
        self.assertEqual([r for r in sim.since_mark() if r["action"] in ("Play", "Stop", "Pause")
                          and r["address"] != SPEAKERS[1]], [], "only card 2's zone was driven")

        # --- The control API, switched on with a token in the System tab; a fader write and an "on" write.
        page.click(css="#px-topbar button[aria-haspopup=menu]")
        page.click(css="[role=menuitem]", text="Configuration")
        page.click_until(TAB_SELECTED.format("System"), css="[role=tab]", text="System")
        page.click(css="[role=dialog] input", label="Token")
        page.type_text(WS_TOKEN)
        page.click(css="[role=dialog] input[type=checkbox]", label="Enabled", index=1)
        page.wait(css="[role=dialog]", text="Running")
        page.key("Escape")
        page.wait_gone(css="[role=dialog]")
        card4 = card_selector(page, 4)
        level_before = card_state(page, 3)["level"]
        page.click(css=f"{card4} .rowmeta", label="Load Favourite 1 into the player")
        eventually(lambda: card_state(page, 4)["badge"] == "Loaded", 10, what="card 4 armed")
        sim.mark()

        async def fader_and_on(ws, exchange):
            reply = await exchange({"msgID": 3, "method": "set", "path": "/audio/mixers/0/faders/3/fader",
                                    "payload": -6.0})
            assert reply["success"] is True, reply
            reply = await exchange({"msgID": 4, "method": "set", "path": "/audio/mixers/0/faders/4/on",
                                    "payload": True})
            assert reply["success"] is True, reply
            return await next_update_with(ws, lambda p: p["audio"]["mixers"]["0"]["faders"].get("4", {}).get("on")
                                          is True)

        update = asyncio.run(control_api_session(fader_and_on))
        self.assertTrue(update["audio"]["mixers"]["0"]["faders"]["4"]["on"])
        # Fader n is card n: card 3's zone gets the level, and card 3 shows it.
        volume = sim.wait_request("SetVolume", SPEAKERS[2])
        level = re.search(r"<DesiredVolume>(\d+)</DesiredVolume>", volume["body"]).group(1)
        self.assertNotEqual(level, level_before)
        eventually(lambda: card_state(page, 3)["level"] == level, 15, what=f"card 3 showing level {level}")
        eventually(lambda: [r for r in sim.since_mark(address=SPEAKERS[3]) if "Favourite 1" in r["body"]], 15,
                   what="card 4's take reaching its zone")
        sim.wait_request("Play", SPEAKERS[3])
        page.wait(css=f"{card4} .tx.big", label="Pause")

        # --- Group card 2's zone with card 1's, then make it standalone again.
        sim.mark()
        page.click(css=f"{card2} .gkebab")
        page.click(css=f"{card2} .gitem", text=ROOM[SPEAKERS[0]])
        join = sim.wait_request("SetAVTransportURI", SPEAKERS[1], body_has="x-rincon:")
        self.assertIn("x-rincon:RINCON_", join["body"])
        spine = page.wait(css="button.spine", text=ROOM[SPEAKERS[1]])
        self.assertIn(ROOM[SPEAKERS[0]], spine["text"])
        rig.screenshot("surface-dark-grouped")
        sim.mark()
        page.click(css="button.spine", text=ROOM[SPEAKERS[1]])
        sim.wait_request("BecomeCoordinatorOfStandaloneGroup", SPEAKERS[1])
        page.wait_gone(css="button.spine", timeout=20)

        # --- Save the four cards as a location, change the cards, load the location back.
        page.click(css="#px-topbar button[aria-haspopup=menu]")
        page.click(css="[role=menuitem]", text="Configuration")
        page.click_until(TAB_SELECTED.format("Zones"), css="[role=tab]", text="Zones")
        page.click(css="[role=dialog] button", text="Save location")
        page.click(css="[role=dialog] input", label="Location name")
        page.type_text("Studio B")
        page.key("Return")
        page.wait(css="[role=dialog] button", label="These cards are loaded", text="Studio B")
        page.click_until(TAB_SELECTED.format("Players"), css="[role=tab]", text="Players")
        page.click(css="[role=dialog] button", label="-")
        page.wait_true("document.querySelector('#cfg-players').value === '3'")
        page.click_until(TAB_SELECTED.format("Zones"), css="[role=tab]", text="Zones")
        page.click(css="[role=dialog] button", label="Load Studio B")
        page.wait(css=".toast", text="Loaded “Studio B”")
        page.key("Escape")
        page.wait_gone(css="[role=dialog]")
        eventually(lambda: page.texts("section.card .name") == [ROOM[a] for a in SPEAKERS], 15,
                   what="the location's four cards back")

        # --- The mixer row up, light and dark pictures of the surface, then a restart.
        page.click(css="button", label="Show the mixer")
        page.wait(css=".mixer")
        time.sleep(1)
        rig.screenshot("surface-dark")
        page.click(css="#px-topbar button", label="Toggle dark/light mode")
        page.wait_true("document.documentElement.dataset.mode === 'light'")
        time.sleep(0.5)
        rig.screenshot("surface-light")
        saved = eventually(lambda: (s := rig.settings()) and len(s.get("players", [])) == 4 and s.get("mixerOpen")
                           and s.get("mode") == "light" and s, 10, what="four cards, the mixer and the mode saved")
        self.assertEqual([p["ip"] for p in saved["players"]], SPEAKERS)
        self.assertEqual([loc["name"] for loc in saved["locations"]], ["Studio B"])
        self.assertEqual(program.close(), 0)

        sim.mark()
        program = rig.start()
        page = program.wait_ready()
        eventually(lambda: page.texts("section.card .name") == [ROOM[a] for a in SPEAKERS], 30,
                   what="the four cards restored")
        for a in SPEAKERS:
            eventually(lambda a=a: sim.since_mark("GetTransportInfo", a), 20, what=f"{a} polled after the restart")
        self.assertEqual(page.root_attributes()["mode"], "light")
        page.wait(css=".mixer")
        page.wait(css="footer *, #px-bottombar *", text="Studio B")
        time.sleep(1)
        after = rig.settings()
        for key in ("players", "locations", "mixerOpen", "mode"):
            self.assertEqual(after[key], saved[key], f"{key} kept across the restart")
        self.assertEqual([r for r in sim.since_mark() if r["action"] in ("Play", "Stop", "SetVolume")], [],
                         "a restart drives no zone by itself")
        rig.screenshot("surface-light-restored")
        self.assertEqual(program.close(), 0)


if __name__ == "__main__":
    unittest.main()
