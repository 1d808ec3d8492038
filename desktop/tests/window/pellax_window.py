"""What a test of the real program in its real window needs.

The program under test is the shipped build/desktop/vannodore-pellax with the real page, unchanged. The test reads the
page through WebKit's remote inspector (WEBKIT_INSPECTOR_HTTP_SERVER on loopback) and acts on it the way a user does:
pointer clicks and key presses go in through the X server (XTEST), and the window is closed with WM_DELETE_WINDOW as a
window manager would. Everything runs on a private X server (Xvfb) inside the network namespace the suite made.
"""
import asyncio
import ctypes
import ctypes.util
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request
from pathlib import Path

import websockets

SOURCE_DIR = Path(__file__).resolve().parents[3]
BUILD_DIR = Path(os.environ.get("PELLAX_BUILD_DIR", SOURCE_DIR / "build"))
PROGRAM = BUILD_DIR / "desktop" / "vannodore-pellax"
SPEAKER_SIM = BUILD_DIR / "testing" / "pellax-speaker-sim"
OUTPUT_DIR = SOURCE_DIR / "test-output" / "window"
APP_ID = "ch.tessaverde.vannodore.pellax"


def eventually(check, timeout=30.0, interval=0.1, what="condition"):
    """Polls `check` until it returns something truthy; returns that, or raises after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = check()
            if value:
                return value
        except (InspectorError, OSError) as e:  # the page may be between two states, or not up yet
            last_error = e
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}"
                                 + (f" (last error: {last_error})" if last_error else ""))
        time.sleep(interval)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- X server -------------------------------------------------------------------------------------------------------

class Xvfb:
    def __init__(self, workdir: Path):
        read_end, write_end = os.pipe()
        self.log = open(workdir / "xvfb.log", "wb")
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x900x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=self.log, stderr=subprocess.STDOUT)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start (see xvfb.log)")
        self.display = f":{number}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.log.close()


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


IS_VIEWABLE = 2
CLIENT_MESSAGE = 33


class X11:
    """Just enough Xlib and XTEST, through ctypes: find the window, click, type, ask it to close."""

    def __init__(self, display: str):
        self.xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        x = self.xlib
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
        x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                            ctypes.POINTER(ctypes.c_ulong)]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.POINTER(_XEvent)]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XStringToKeysym.restype = ctypes.c_ulong
        x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        t = self.xtst
        t.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        t.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open X display {display}")
        self.root = x.XDefaultRootWindow(self.dpy)

    def close(self):
        if self.dpy:
            self.xlib.XCloseDisplay(self.dpy)
            self.dpy = None

    def _children(self, w):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        kids, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.xlib.XQueryTree(self.dpy, w, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids),
                                    ctypes.byref(n)):
            return []
        out = [kids[i] for i in range(n.value)]
        if kids:
            self.xlib.XFree(kids)
        return out

    def _name(self, w):
        name = ctypes.c_char_p()
        if self.xlib.XFetchName(self.dpy, w, ctypes.byref(name)) and name.value is not None:
            text = name.value.decode(errors="replace")
            self.xlib.XFree(name)
            return text
        return None

    def _attributes(self, w):
        a = _XWindowAttributes()
        return a if self.xlib.XGetWindowAttributes(self.dpy, w, ctypes.byref(a)) else None

    def find_window(self, name, viewable=True):
        stack = [self.root]
        while stack:
            w = stack.pop()
            if self._name(w) == name:
                a = self._attributes(w)
                if a and (not viewable or a.map_state == IS_VIEWABLE):
                    return w
            stack.extend(self._children(w))
        return None

    def geometry(self, w):
        """(x, y, width, height) of the window's inside, in root coordinates."""
        a = self._attributes(w)
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        self.xlib.XTranslateCoordinates(self.dpy, w, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                        ctypes.byref(child))
        return x.value, y.value, a.width, a.height

    def request_close(self, w):
        ev = _XEvent()
        ev.xclient.type = CLIENT_MESSAGE
        ev.xclient.window = w
        ev.xclient.message_type = self.xlib.XInternAtom(self.dpy, b"WM_PROTOCOLS", False)
        ev.xclient.format = 32
        ev.xclient.data[0] = self.xlib.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", False)
        self.xlib.XSendEvent(self.dpy, w, False, 0, ctypes.byref(ev))
        self.xlib.XFlush(self.dpy)

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), 0)
        self.xlib.XSync(self.dpy, False)

    def click(self, x, y, button=1):
        self.move(x, y)
        time.sleep(0.03)
        self.xtst.XTestFakeButtonEvent(self.dpy, button, True, 0)
        self.xtst.XTestFakeButtonEvent(self.dpy, button, False, 0)
        self.xlib.XSync(self.dpy, False)

    def drag(self, x0, y0, x1, y1, steps=12):
        self.move(x0, y0)
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, True, 0)
        self.xlib.XSync(self.dpy, False)
        for i in range(1, steps + 1):
            time.sleep(0.02)
            self.move(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps)
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, False, 0)
        self.xlib.XSync(self.dpy, False)

    def _keycode(self, keysym_name):
        sym = self.xlib.XStringToKeysym(keysym_name.encode())
        code = self.xlib.XKeysymToKeycode(self.dpy, sym) if sym else 0
        if not code:
            raise ValueError(f"no key for {keysym_name!r}")
        return code

    def key(self, keysym_name, shift=False):
        shift_code = self._keycode("Shift_L") if shift else 0
        code = self._keycode(keysym_name)
        if shift:
            self.xtst.XTestFakeKeyEvent(self.dpy, shift_code, True, 0)
        self.xtst.XTestFakeKeyEvent(self.dpy, code, True, 0)
        self.xtst.XTestFakeKeyEvent(self.dpy, code, False, 0)
        if shift:
            self.xtst.XTestFakeKeyEvent(self.dpy, shift_code, False, 0)
        self.xlib.XSync(self.dpy, False)
        time.sleep(0.02)

    _NAMED = {" ": ("space", False), ".": ("period", False), "-": ("minus", False), "_": ("underscore", True)}

    def type_text(self, text):
        for ch in text:
            if ch in self._NAMED:
                self.key(*self._NAMED[ch])
            elif ch.isascii() and ch.isalnum():
                self.key(ch.lower(), shift=ch.isupper())
            else:
                raise ValueError(f"cannot type {ch!r}")


# --- WebKit's remote inspector --------------------------------------------------------------------------------------

class InspectorError(Exception):
    pass


class Inspector:
    """A connection to the page's inspector target; synchronous calls over an event loop on its own thread."""

    def __init__(self, port: int):
        self.port = port
        self.console = []  # (level, text) of every console message, in order
        self.events = {}  # method -> params of the last other event the page's inspector sent
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="inspector", daemon=True)
        self._thread.start()
        self._next_id = 1
        self._pending = {}
        self._ws = None
        self._target = None
        self._call(self._connect(), 30)
        self.command("Console.enable")

    def _call(self, coro, timeout):
        try:
            return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)
        except TimeoutError as e:
            raise InspectorError("no answer from the inspector") from e

    async def _connect(self):
        html = await self._loop.run_in_executor(
            None, lambda: urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=5).read().decode())
        found = re.search(r"/socket/\d+/\d+/WebPage", html)
        if not found:
            raise InspectorError("the inspector lists no page")
        self._ws = await websockets.connect(f"ws://127.0.0.1:{self.port}{found.group(0)}", max_size=2**26,
                                            ping_interval=None, close_timeout=2)
        first = json.loads(await asyncio.wait_for(self._ws.recv(), 10))
        self._target = first["params"]["targetInfo"]["targetId"]
        self._reader = self._loop.create_task(self._read())

    async def _read(self):
        try:
            async for text in self._ws:
                outer = json.loads(text)
                if outer.get("method") != "Target.dispatchMessageFromTarget":
                    continue
                msg = json.loads(outer["params"]["message"])
                if "id" in msg:
                    fut = self._pending.pop(msg["id"], None)
                    if fut and not fut.done():
                        fut.set_result(msg)
                elif msg.get("method") == "Console.messageAdded":
                    m = msg["params"]["message"]
                    self.console.append((m.get("level"), m.get("text", "")))
                elif "method" in msg:
                    self.events[msg["method"]] = msg.get("params", {})
        except websockets.ConnectionClosed:
            pass
        for fut in self._pending.values():
            if not fut.done():
                fut.set_exception(InspectorError("the page went away"))

    async def _send(self, method, params, timeout=20.0):
        if self._ws is None or self._ws.closed:
            raise InspectorError("not connected")
        i = self._next_id
        self._next_id += 1
        fut = self._loop.create_future()
        self._pending[i] = fut
        inner = json.dumps({"id": i, "method": method, "params": params})
        await self._ws.send(json.dumps({"id": i, "method": "Target.sendMessageToTarget",
                                        "params": {"targetId": self._target, "message": inner}}))
        return await asyncio.wait_for(fut, timeout)

    def command(self, method, **params):
        return self._command(method, params, 20.0)

    def _command(self, method, params, timeout):
        reply = self._call(self._send(method, params, timeout), timeout + 5)
        if "error" in reply:
            raise InspectorError(f"{method}: {reply['error'].get('message')}")
        return reply.get("result", {})

    def heap_snapshot(self, timeout=120.0):
        """The page's JavaScript heap after a full collection, as JavaScriptCore's snapshot document (a dict)."""
        self._command("Heap.enable", {}, timeout)
        try:
            self._command("Heap.gc", {}, timeout)
            return json.loads(self._command("Heap.snapshot", {}, timeout)["snapshotData"])
        finally:
            self._command("Heap.disable", {}, timeout)  # the page keeps each snapshot for the inspector until then

    def memory_categories(self, timeout=10.0):
        """WebKit's own account of the web process's memory by category ({"javascript": bytes, "jit": ..., "images":
        ..., "layers": ..., "page": ..., "other": ...}), one update of its resource-usage sampler; None where this
        build has no Memory domain."""
        self.events.pop("Memory.trackingUpdate", None)
        try:
            self._command("Memory.startTracking", {}, timeout)
        except InspectorError:
            return None
        try:
            deadline = time.monotonic() + timeout
            while "Memory.trackingUpdate" not in self.events and time.monotonic() < deadline:
                time.sleep(0.1)
        finally:
            self._command("Memory.stopTracking", {}, timeout)
        update = self.events.get("Memory.trackingUpdate")
        if not update:
            return None
        return {c["type"]: c["size"] for c in update["event"]["categories"]}

    def eval(self, expression):
        """The value of a JavaScript expression in the page (JSON-able values only)."""
        result = self.command("Runtime.evaluate", expression=expression, returnByValue=True)
        if result.get("wasThrown"):
            raise InspectorError(f"{expression[:80]}...: {result['result'].get('description')}")
        return result["result"].get("value")

    def close(self):
        if not self._thread.is_alive():
            return  # closed already
        if self._ws is not None:
            try:
                self._call(self._ws.close(), 5)
            except Exception:  # the program may already be gone
                pass
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)


# Finds one element and describes it; `spec` keys: css, text (substring of its text), label (aria-label or title,
# exact), role, visible (default true), index (which match, default 0).
_FIND_JS = r"""
((spec) => {
  const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();
  const shown = (e) => { const r = e.getBoundingClientRect(); const st = getComputedStyle(e);
    return r.width > 0 && r.height > 0 && st.visibility !== 'hidden' && st.display !== 'none'; };
  let all = [...document.querySelectorAll(spec.css || '*')];
  if (spec.role) all = all.filter((e) => e.getAttribute('role') === spec.role);
  if (spec.label !== undefined) all = all.filter((e) => (e.getAttribute('aria-label') ?? e.getAttribute('title')) === spec.label);
  if (spec.text !== undefined) all = all.filter((e) => norm(e.textContent).includes(spec.text));
  if (spec.visible !== false) all = all.filter(shown);
  const e = all[spec.index || 0];
  if (!e) return null;
  if (spec.scroll !== false) e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  const r = e.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width, h: r.height, text: norm(e.textContent),
           value: e.value ?? null, disabled: !!e.disabled, count: all.length };
})
"""


class Page:
    """The page in the window: finds elements through the inspector, acts on them through the X server."""

    def __init__(self, inspector: Inspector, x11: X11, window):
        self.inspector = inspector
        self.x11 = x11
        self.window = window

    def eval(self, expression):
        return self.inspector.eval(expression)

    def find(self, **spec):
        return self.eval(f"{_FIND_JS}({json.dumps(spec)})")

    def wait(self, timeout=30.0, **spec):
        return eventually(lambda: self.find(**spec), timeout, what=f"element {spec}")

    def wait_gone(self, timeout=30.0, **spec):
        return eventually(lambda: self.find(**spec) is None, timeout, what=f"element {spec} to go")

    def wait_true(self, expression, timeout=30.0):
        return eventually(lambda: self.eval(expression), timeout, what=expression)

    def wait_animations_over(self, timeout=60.0):
        """Waits until the page runs no animation (a drawer has ended sliding in or out)."""
        return self.wait_true("document.getAnimations().length === 0", timeout)

    def _screen_point(self, element):
        wx, wy, _, wh = self.x11.geometry(self.window)
        # The web view fills the window below anything the shell might draw above it.
        top = wh - self.eval("window.innerHeight")
        return wx + element["x"], wy + max(top, 0) + element["y"]

    def click(self, timeout=30.0, **spec):
        """Waits for the element, enabled, then clicks its middle with the pointer."""
        eventually(lambda: (e := self.find(**spec)) and not e["disabled"], timeout, what=f"enabled element {spec}")
        # A drawer or menu may still be sliding in: aim only once the element stands still.
        last = None

        def settled():
            nonlocal last
            time.sleep(0.1)
            e = self.find(**spec)
            steady = e is not None and last is not None and (e["x"], e["y"]) == (last["x"], last["y"])
            last = e
            return e if steady else None

        element = eventually(settled, timeout, 0, what=f"element {spec} standing still")
        self.x11.click(*self._screen_point(element))
        return element

    def click_until(self, done, attempts=3, **spec):
        """Clicks the element until the JavaScript expression `done` holds (a click that lands while the page is
        still moving things can miss); fails after `attempts` clicks."""
        for _ in range(attempts):
            self.click(**spec)
            try:
                return eventually(lambda: self.eval(done), 5, what=done)
            except AssertionError:
                continue
        raise AssertionError(f"clicking {spec} never made {done} true")

    def choose(self, value, **spec):
        """Picks `value` in a pulldown. A native pulldown opens a GTK menu outside the page, which the inspector cannot
        see; the pick is made the way that menu makes it: the value changes and the element fires "change"."""
        self.wait(**spec)
        return self.eval(f"""(() => {{ const spec = {json.dumps(spec)};
          const all = [...document.querySelectorAll(spec.css || 'select')].filter((e) =>
            spec.label === undefined || e.getAttribute('aria-label') === spec.label);
          const e = all[spec.index || 0];
          if (![...e.options].some((o) => o.value === {json.dumps(value)})) return false;
          e.value = {json.dumps(value)};
          e.dispatchEvent(new Event('input', {{ bubbles: true }}));
          e.dispatchEvent(new Event('change', {{ bubbles: true }}));
          return true; }})()""")

    def options(self, **spec):
        """[value, text] of every entry of a pulldown."""
        self.wait(**spec)
        return self.eval(f"""(() => {{ const spec = {json.dumps(spec)};
          const all = [...document.querySelectorAll(spec.css || 'select')].filter((e) =>
            spec.label === undefined || e.getAttribute('aria-label') === spec.label);
          return [...all[spec.index || 0].options].map((o) => [o.value, o.textContent.trim()]); }})()""")

    def drag_by(self, dx, dy, **spec):
        element = self.wait(**spec)
        x, y = self._screen_point(element)
        self.x11.drag(x, y, x + dx, y + dy)

    def key(self, name, shift=False):
        self.x11.key(name, shift)

    def type_text(self, text):
        self.x11.type_text(text)

    def texts(self, css):
        return self.eval(f"[...document.querySelectorAll({json.dumps(css)})]"
                         ".map((e) => e.textContent.replace(/\\s+/g, ' ').trim())")

    def root_attributes(self):
        return self.eval("(() => { const r = document.documentElement; return { lang: r.lang,"
                         " theme: r.dataset.theme, mode: r.dataset.mode }; })()")


# --- The program ----------------------------------------------------------------------------------------------------

class Program:
    """One run of the real program with the rig's private folders, display and an inspector port."""

    def __init__(self, rig, log_name):
        self.rig = rig
        self.inspector_port = free_port()
        env = dict(rig.env)
        env["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{self.inspector_port}"
        self.log_path = rig.dir / log_name
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([str(PROGRAM)], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.inspector = eventually(self._connect, 60, 0.25, what="the page's inspector")
        self.window = None
        self.page = None

    def _connect(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"the program ended early with {self.proc.returncode}: {self.output()[-2000:]}")
        return Inspector(self.inspector_port)

    def wait_window(self, timeout=60.0):
        self.window = eventually(lambda: self.rig.x11.find_window("Pellax"), timeout, what="the window")
        self.page = Page(self.inspector, self.rig.x11, self.window)
        return self.page

    def wait_ready(self, timeout=60.0):
        """The window is up and the start-up sequence has ended: the splash is gone and the shell is there."""
        page = self.page or self.wait_window(timeout)
        page.wait_true("!document.querySelector('.splash') && !!document.querySelector('#px-topbar')", timeout)
        return page

    def output(self):
        self.log.flush()
        return self.log_path.read_text(errors="replace")

    def close(self, timeout=30.0):
        """Closes the window as a user would and waits for the program to end; returns its exit code."""
        if self.proc.poll() is None and self.window is not None:
            self.rig.x11.request_close(self.window)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        return self.kill()

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(10)
        self.inspector.close()
        self.log.close()
        return self.proc.returncode


class Rig:
    """Private folders and an X server for a series of program runs."""

    def __init__(self, name):
        self.name = name
        self.dir = Path(tempfile.mkdtemp(prefix=f"pellax-window-{name}-"))
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WAYLAND", "DISPLAY"))}
        for key, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                         ("ProgramData", "programdata"), ("HOME", "home"), ("TMPDIR", "tmp"),
                         ("XDG_RUNTIME_DIR", "run")):
            (self.dir / sub).mkdir(mode=0o700)
            self.env[key] = str(self.dir / sub)
        self.xvfb = Xvfb(self.dir)
        self.env.update(DISPLAY=self.xvfb.display, GDK_BACKEND="x11", WEBKIT_DISABLE_DMABUF_RENDERER="1",
                        NO_AT_BRIDGE="1", LANG="C.UTF-8")
        self.x11 = X11(self.xvfb.display)
        self.programs = []
        self.shots = []

    @property
    def settings_dir(self):
        return self.dir / "programdata" / "Tessaverde" / "Vannodore" / "Pellax"

    def settings(self):
        path = self.settings_dir / "settings.json"
        return json.loads(path.read_text()) if path.exists() else None

    def write_maker(self, doc):
        self.settings_dir.mkdir(parents=True, exist_ok=True)
        (self.settings_dir / "maker.json").write_text(json.dumps(doc))

    def start(self):
        program = Program(self, f"program-{len(self.programs) + 1}.log")
        self.programs.append(program)
        return program

    def screenshot(self, name):
        """The program's window (the whole screen when there is none) into test-output/window/NAME.png."""
        OUTPUT_DIR.mkdir(parents=True, exist_ok=True)
        path = OUTPUT_DIR / f"{name}.png"
        window = self.x11.find_window("Pellax")
        subprocess.run(["import", "-display", self.xvfb.display, "-window", str(window) if window else "root",
                        str(path)], check=True,
                       timeout=60, capture_output=True)
        self.shots.append(path)
        return path

    def stop(self, keep=False):
        for p in self.programs:
            if p.proc.poll() is None:
                p.kill()
        self.x11.close()
        self.xvfb.stop()
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)


class WindowTestCase(unittest.TestCase):
    """A test with a rig of its own. When the test fails, a picture of the screen goes to the test output and its
    folders (logs, settings, the speakers' request log) are kept for a look."""

    rig_name = "window"

    def setUp(self):
        self.rig = Rig(self.rig_name)
        self.addCleanup(self._finish_rig)  # cleanups run last, also when a later part of setUp fails

    def tearDown(self):
        # The page's content security policy allows what it uses: whatever the test did, it refused nothing.
        refused = [text for p in self.rig.programs for _, text in p.inspector.console
                   if "Content Security Policy" in text]
        self.assertEqual(refused, [], "the page's policy refused something it uses")

    def _finish_rig(self):
        result = self._outcome.result  # failures of every test so far: look for this one's
        failed = any(test is self for test, _ in result.failures + result.errors)
        if failed:
            self.rig.screenshot(f"FAILED-{self._testMethodName}")
        self.rig.stop(keep=failed)


class HoldingServer:
    """A TCP listener that accepts connections and answers nothing until released: keeps a step that asks it (the
    update check at start) waiting, so the splash stays up long enough to be looked at."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.accepted = threading.Event()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.held.append(conn)
            self.accepted.set()

    def release(self):
        self._stop = True
        self._thread.join(5)
        for c in self.held:
            c.close()
        self.sock.close()


class SimHousehold:
    """Simulated speakers (pellax-speaker-sim) on fixed loopback addresses of the suite's own namespace, answering
    zone searches; every request they receive is read back from the simulator's log."""

    def __init__(self, rig, addresses, library="3,2,3"):
        self.addresses = list(addresses)
        self.log_path = rig.dir / "speakers.jsonl"
        args = [str(SPEAKER_SIM), "--library", library, "--ssdp", "127.0.0.1", "--log", str(self.log_path)]
        for a in self.addresses:
            args += ["--address", a]
        self.stderr = open(rig.dir / "speakers.err", "wb")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        listening = [self.proc.stdout.readline().strip() for _ in self.addresses]
        if listening != self.addresses:
            self.stop()
            raise RuntimeError(f"the simulated speakers did not start: {listening}")
        self._seen = 0

    def requests(self):
        if not self.log_path.exists():
            return []
        out = []
        for line in self.log_path.read_text(errors="replace").splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:  # a line still being written
                break
        return out

    def mark(self):
        """From now on, `since_mark` lists only newer requests."""
        self._seen = len(self.requests())

    def since_mark(self, action=None, address=None):
        return [r for r in self.requests()[self._seen:]
                if (action is None or r["action"] == action) and (address is None or r["address"] == address)]

    def wait_request(self, action, address, timeout=30.0, body_has=None):
        """The first request for `action` at `address` since the mark (whose body holds `body_has`)."""
        return eventually(lambda: next((r for r in self.since_mark(action, address)
                                        if body_has is None or body_has in r["body"]), None), timeout,
                          what=f"{action} at {address}" + (f" with {body_has!r}" if body_has else ""))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.stderr.close()


def send_udp(text, port=9257):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(text.encode(), ("127.0.0.1", port))
