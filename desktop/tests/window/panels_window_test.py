"""The panels in the real window: what only the real program can show them (the machine serial, the compiled-in
documents served to frames, the news probe in a network without Internet)."""
import time
import unittest

from pellax_window import WindowTestCase, eventually


class PanelsWindowTest(WindowTestCase):
    rig_name = "panels"

    def setUp(self):
        super().setUp()
        self.program = self.rig.start()
        self.page = self.program.wait_ready()

    def open_from_menu(self, entry):
        self.page.click(css="#px-topbar button[aria-haspopup=menu]")
        self.page.click(css="[role=menuitem]", text=entry)

    def frame_text(self, css):
        """The text of the first element matching `css` inside the open frame (the documents share the page's
        origin), or None while it has not loaded."""
        return self.page.eval(f"""(() => {{ const d = document.querySelector('iframe')?.contentDocument;
          const e = d && d.querySelector({css!r}); return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null; }})()""")

    def test_about_shows_the_version_and_this_machine_s_serial(self):
        self.open_from_menu("About")
        page = self.page
        page.wait(css="[role=dialog] .serial")
        serial = eventually(lambda: (t := page.find(css="[role=dialog] .serial")["text"]) and t not in ("", "—", "-")
                            and t, 15, what="the serial from the back end")
        self.assertRegex(serial, r"^[A-Z]{4}(-[0-9a-f]{4}){6}$")  # the prefix and 24 hex digits, in fours
        self.assertEqual(page.find(css="[role=dialog] .vlink")["text"], "35.0924")
        time.sleep(0.5)
        self.rig.screenshot("about-dark-en")
        page.key("Escape")
        page.wait_gone(css="[role=dialog]")
        self.assertEqual(self.program.close(), 0)

    def test_drawers_that_came_and_went_leave_no_animation_behind(self):
        # Opening and closing a drawer animates it and its overlay. The engine keeps an animation until it is taken
        # off its timeline, and with it the elements its handlers reach: over a long session that was every toast
        # and drawer ever shown.
        page = self.page
        for _ in range(6):
            self.open_from_menu("About")
            page.wait(css="[role=dialog] .serial")
            page.wait_animations_over()  # the opening's
            page.key("Escape")
            page.wait_gone(css="[role=dialog]")
        page.wait_animations_over()  # the closing's too

        def live_animations():
            snap = page.inspector.heap_snapshot()  # after a full collection
            names, nodes = snap["nodeClassNames"], snap["nodes"]
            stride = 4 if snap.get("type", "Inspector") == "Inspector" else 7
            return sum(1 for i in range(0, len(nodes), stride) if names[nodes[i + 2]] == "Animation")

        # The page lets go of an ended animation on a sweep a moment after its element has left.
        eventually(lambda: live_animations() <= 4, 60, 1, what="animations of drawers long closed to be freed")
        self.assertEqual(self.program.close(), 0)

    def test_the_manual_comes_from_the_program_in_the_page_s_language(self):
        page = self.page
        self.open_from_menu("User Manual")
        heading = eventually(lambda: self.frame_text("main h1"), 20, what="the English manual in its frame")
        self.assertIn("Pellax", heading)
        self.assertEqual(page.eval("document.querySelector('iframe').contentDocument.documentElement.lang"), "en")
        page.key("Escape")
        page.wait_gone(css="iframe")

        page.click(css="#px-topbar button", label="Language")
        page.click(css="[role=option]", text="Français")
        page.wait_true("document.documentElement.lang === 'fr'")
        self.open_from_menu("Manuel")
        eventually(lambda: page.eval("document.querySelector('iframe')?.contentDocument?.documentElement.lang")
                   == "fr", 20, what="the French manual")
        self.assertIn("Manuel", self.frame_text("main h1 .sub"))
        time.sleep(0.5)
        self.rig.screenshot("manual-dark-fr")
        self.assertEqual(self.program.close(), 0)

    def test_news_without_internet_says_so(self):
        self.open_from_menu("News")
        self.page.wait(css="[role=dialog]", text="No Internet connection.", timeout=40)
        self.assertIsNone(self.page.find(css="iframe"))
        self.assertEqual(self.program.close(), 0)


if __name__ == "__main__":
    unittest.main()
