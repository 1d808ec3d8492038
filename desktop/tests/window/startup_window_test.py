"""Start-up of the real program in its window: the splash, the start-up steps against the real back end, and the
look (theme, mode, language) surviving a restart."""
import time
import unittest

from pellax_window import HoldingServer, WindowTestCase, eventually

# Splash progress once every step but the update check has ended.
PROGRESS_BEFORE_UPDATE_CHECK = 88


def splash_progress(page):
    return page.eval("(() => { const f = document.querySelector('.splash .fill'); "
                     "return f ? parseFloat(f.style.width) : null; })()")


def startup_failures(program):
    return [text for level, text in program.inspector.console if "startup:" in text or level == "error"]


class StartupWindowTest(WindowTestCase):
    rig_name = "startup"

    def setUp(self):
        super().setUp()
        # The update check at start asks this listener, which holds it: the splash stays until it is released.
        self.update_server = HoldingServer()
        self.addCleanup(lambda: self.update_server.release())  # the one in use when the test ends
        self.rig.write_maker({"updateBaseUrl": f"https://127.0.0.1:{self.update_server.port}/"})

    def start_and_hold_on_splash(self, shot):
        program = self.rig.start()
        page = program.wait_window()
        self.assertTrue(self.update_server.accepted.wait(60), "the update check never reached its server")
        page.wait(css=".splash .tagline")
        eventually(lambda: splash_progress(page) == PROGRESS_BEFORE_UPDATE_CHECK, 30,
                   what="the splash at the update check")
        time.sleep(0.5)  # the bar animates towards its value
        self.rig.screenshot(shot)
        return program, page

    def release_update_check(self, program):
        self.update_server.release()
        return program.wait_ready()

    def test_first_start_without_settings_runs_every_step_against_the_back_end(self):
        program, page = self.start_and_hold_on_splash("splash-dark-en")
        self.assertEqual(page.root_attributes(), {"lang": "en", "theme": "illetes", "mode": "dark"})
        self.assertEqual(page.find(css=".splash .tagline")["text"], "Every zone, one surface")

        self.release_update_check(program)
        page.wait(css="#px-topbar")
        # One card, named as a new card is, and no zone found in an empty network.
        page.wait(css=".name", text="Player 1")
        time.sleep(0.6)  # the splash fades out
        self.rig.screenshot("shell-dark-en")
        self.assertEqual(startup_failures(program), [])
        self.assertIsNone(page.find(css=".toast.error"), "no error toast after a clean start")
        # The card set was handed over and saved: the settings file exists and holds the card.
        settings = eventually(self.rig.settings, 10, what="settings.json")
        self.assertEqual([p["name"] for p in settings["players"]], ["Player 1"])
        self.assertEqual(program.close(), 0)

    def test_theme_mode_and_language_survive_a_restart(self):
        program = self.rig.start()
        self.update_server.release()
        page = program.wait_ready()
        self.assertEqual(page.root_attributes()["mode"], "dark")

        # Light mode, a second theme and German, picked with the pointer in the top bar.
        page.click(css="#px-topbar button", label="Toggle dark/light mode")
        page.wait_true("document.documentElement.dataset.mode === 'light'")
        page.click(css="#px-topbar button[aria-haspopup=listbox]", index=0)
        theme = page.click(css="[role=option]", index=2)["text"]
        page.wait_gone(css="[role=listbox]")
        picked_theme = page.root_attributes()["theme"]
        self.assertNotEqual(picked_theme, "illetes", f"picking {theme!r} changed nothing")
        page.click(css="#px-topbar button", label="Language")
        page.click(css="[role=option]", text="Deutsch")
        page.wait_true("document.documentElement.lang === 'de'")
        self.assertEqual(page.find(css="#px-topbar .trig-val", index=1)["text"], "Deutsch")

        expected = {"lang": "de", "theme": picked_theme, "mode": "light"}
        eventually(lambda: (s := self.rig.settings()) and s.get("language") == "de" and s.get("mode") == "light"
                   and s.get("theme") == picked_theme, 10, what="the look in settings.json")
        time.sleep(0.6)
        self.rig.screenshot("shell-light-de-before-restart")
        self.assertEqual(program.close(), 0, "closing the window ends the program cleanly")

        # Second run: the look is back on the splash already, before the settings are read.
        self.update_server = HoldingServer()
        self.rig.write_maker({"updateBaseUrl": f"https://127.0.0.1:{self.update_server.port}/"})
        program, page = self.start_and_hold_on_splash("splash-light-de")
        self.assertEqual(page.root_attributes(), expected)
        self.assertEqual(page.eval("[localStorage.getItem('rzn.theme'), localStorage.getItem('rzn.mode'),"
                                   " localStorage.getItem('rzn.locale')]"), [picked_theme, "light", "de"])
        self.assertEqual(page.find(css=".splash .tagline")["text"], "Alle Zonen, eine Oberfläche")

        self.release_update_check(program)
        page.wait(css=".name", text="Player 1")
        time.sleep(0.6)
        self.rig.screenshot("shell-light-de")
        self.assertEqual(page.root_attributes(), expected)
        self.assertEqual(startup_failures(program), [])
        self.assertEqual(program.close(), 0)


if __name__ == "__main__":
    unittest.main()
