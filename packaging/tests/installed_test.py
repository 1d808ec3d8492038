"""The installed package's program (/usr/bin/vannodore-pellax): the package installs over an older build of itself
while that one runs, its window shows, and the update road runs to its end.

Runs inside a network namespace of its own with a D-Bus session (scripts/suites/package.sh makes both), on the window
tests' rig: private folders, a private X server, the page read through WebKit's inspector. Appends "passed failed"
to the file named by PELLAX_COUNTS.

The update road: a loopback HTTPS server, trusted through a throw-away CA, offers the package itself with its SHA-256
in linux_version.txt; the start-up check finds it, the user presses "Update available", the program downloads and
verifies it and hands it to the desktop's opener for Debian packages, which here is a stand-in that records the
path and keeps a copy; the program then ends with 0.
"""
import hashlib
import http.server
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "desktop" / "tests" / "window"))
import pellax_window  # noqa: E402
from pellax_window import WindowTestCase, eventually  # noqa: E402

INSTALLED = Path(os.environ.get("PELLAX_INSTALLED_PROGRAM", "/usr/bin/vannodore-pellax"))
PACKAGE = Path(os.environ["PELLAX_PACKAGE"])
# The version of the older build scripts/suites/package.sh installed before this runs.
OLDER_VERSION = os.environ.get("PELLAX_OLDER_VERSION", "")
SUDO = [] if os.geteuid() == 0 else ["sudo"]
pellax_window.PROGRAM = INSTALLED  # the rig starts the installed program, not the build's
pellax_window.OUTPUT_DIR = pellax_window.SOURCE_DIR / "test-output" / "package"


def make_ca(folder: Path):
    """A CA and a certificate for 127.0.0.1 and localhost signed by it; returns (ca, cert, key)."""
    ca_key, ca, key, csr, cert = (folder / n for n in ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    ext = folder / "server.ext"
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(ca_key),
        "-out", str(ca), "-days", "2", "-subj", "/CN=Pellax package test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out",
        str(csr), "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial", "-out", str(cert),
        "-days", "2", "-extfile", str(ext))
    return ca, cert, key


def installed_version():
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", INSTALLED.name], capture_output=True, text=True,
                          timeout=60).stdout


class UpdateServer:
    """HTTPS on loopback serving fixed files by path; records every path asked for."""

    def __init__(self, cert, key, files):
        self.files = files
        self.asked = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.asked.append(self.path)
                body = outer.files.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body or b"")

            def finish(self):
                super().finish()
                try:
                    self.request.unwrap()  # close_notify: the client takes an EOF without it as a cut-off answer
                except (OSError, ValueError):
                    pass

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(5)


class InstalledProgramTest(WindowTestCase):
    rig_name = "package"

    def test_the_package_installs_over_the_older_build_while_it_runs(self):
        self.assertTrue(OLDER_VERSION)
        self.assertEqual(installed_version(), OLDER_VERSION, "the older build is what is installed to begin with")
        program = self.rig.start()
        page = program.wait_ready()
        install = subprocess.run([*SUDO, "apt-get", "install", "-y", "-qq", str(PACKAGE)], capture_output=True,
                                 text=True, timeout=600, env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
        self.assertEqual(install.returncode, 0, (install.stdout + install.stderr)[-2000:])
        new_version = subprocess.run(["dpkg-deb", "-f", str(PACKAGE), "Version"], capture_output=True, text=True,
                                     check=True, timeout=60).stdout.strip()
        self.assertEqual(installed_version(), new_version)
        # The file was replaced under the running program, which goes on: its page answers, and it ends as usual.
        self.assertTrue(os.readlink(f"/proc/{program.proc.pid}/exe").endswith(" (deleted)"))
        self.assertTrue(page.eval("!!document.querySelector('#px-topbar')"))
        self.assertEqual(program.close(), 0)

    def test_the_window_shows(self):
        program = self.rig.start()
        # As a user's desktop sees it: a viewable top-level window named Pellax.
        eventually(lambda: "IsViewable" in subprocess.run(
            ["xwininfo", "-display", self.rig.xvfb.display, "-name", "Pellax"], capture_output=True,
            text=True).stdout, 60, 0.2, what="xwininfo to see the window")
        program.wait_ready()
        self.rig.screenshot("package-installed")
        self.assertEqual(program.close(), 0)

    def test_an_update_is_downloaded_verified_and_handed_to_the_opener(self):
        rig = self.rig
        work = Path(tempfile.mkdtemp(prefix="pellax-update-", dir=rig.dir))
        ca, cert, key = make_ca(work)
        package = PACKAGE.read_bytes()
        digest = hashlib.sha256(package).hexdigest()
        # No installer address in the version file: the program takes the default installer name.
        server = UpdateServer(cert, key, {
            "/updates/pellax/linux_version.txt": f"35.9.25\n\n{digest}\n".encode(),
            "/updates/pellax/Vannodore_Pellax_Setup.deb": package,
        })
        self.addCleanup(server.stop)
        rig.write_maker({"updateBaseUrl": f"https://127.0.0.1:{server.port}/updates/pellax/"})
        rig.env["SSL_CERT_FILE"] = str(ca)
        rig.env.pop("SSL_CERT_DIR", None)

        # The stand-in opener for Debian packages: records what it was given and keeps a copy.
        opened, copy = work / "opened.txt", work / "opened.deb"
        opener = work / "opener.sh"
        opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened}'\ncp -- \"$1\" '{copy}'\n")
        opener.chmod(0o755)
        apps = Path(rig.env["XDG_DATA_HOME"]) / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / "package-opener.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Package Opener\nNoDisplay=true\n"
            f"Exec={opener} %f\nMimeType=application/vnd.debian.binary-package;\n")
        (Path(rig.env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(
            "[Default Applications]\napplication/vnd.debian.binary-package=package-opener.desktop\n")

        program = rig.start()
        page = program.wait_ready()
        self.assertIn("/updates/pellax/linux_version.txt", server.asked)
        page.wait(css="button", text="Update available")
        self.assertEqual(server.asked.count("/updates/pellax/Vannodore_Pellax_Setup.deb"), 0,
                         "nothing is downloaded before the user asks")
        page.click(css="button", text="Update available")

        self.assertEqual(program.proc.wait(60), 0, program.output()[-2000:])
        eventually(lambda: opened.exists() and copy.exists(), 10, what="the opener to run")
        handed = opened.read_text().splitlines()
        self.assertEqual(len(handed), 1, handed)
        self.assertEqual(Path(handed[0]).name, "Vannodore_Pellax_Setup.deb")
        self.assertTrue(Path(handed[0]).resolve().is_relative_to(Path(rig.env["TMPDIR"]).resolve()), handed[0])
        self.assertEqual(copy.read_bytes(), package, "the opener got the package byte for byte")


if __name__ == "__main__":
    # The update over the older build first: the tests after it run what it installed.
    order = ["test_the_package_installs_over_the_older_build_while_it_runs", "test_the_window_shows",
             "test_an_update_is_downloaded_verified_and_handed_to_the_opener"]
    assert sorted(order) == sorted(unittest.TestLoader().getTestCaseNames(InstalledProgramTest))
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(
        unittest.TestSuite(InstalledProgramTest(name) for name in order))
    failed = len(result.failures) + len(result.errors)
    skipped = len(result.skipped)
    passed = result.testsRun - failed - skipped
    if os.environ.get("PELLAX_COUNTS"):
        with open(os.environ["PELLAX_COUNTS"], "a") as f:
            f.write(f"{passed} {failed} {skipped}\n")
    sys.exit(0 if failed == 0 and result.testsRun > 0 else 1)
