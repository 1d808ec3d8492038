#!/usr/bin/env python3
"""Start-up of the desktop program: from exec until its window is shown (mapped and viewable on the X server), against
a bare reference measured in the same run: a minimal WebKitGTK window that shows itself once an empty page has loaded
(bench/startup_bare.c, compiled here), which is WebKit's own start. Runs alternate between the two so that both see
the same load on the machine.

    /usr/bin/python3 bench/startup.py [--runs 7] [--build build] [--program path] [--detail]

Everything runs in a network namespace of its own (the script re-executes itself under `unshare -n` and
`dbus-run-session`), on a private Xvfb, with private home, data, cache and runtime folders. For each start it also
notes when the WebKit web and network processes appear. --detail adds one start with WebKit's inspector enabled and
prints the page's own timeline (navigation timing and paint entries, relative to exec)."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent
MARK = "PELLAX_STARTUP_BENCH_NETNS"

parser = argparse.ArgumentParser()
parser.add_argument("--runs", type=int, default=7)
parser.add_argument("--build", default=str(SOURCE / "build"))
parser.add_argument("--detail", action="store_true")
parser.add_argument("--program", help="the program to start (default: the build's desktop/vannodore-pellax)")
args = parser.parse_args()

if os.environ.get(MARK) != "1":
    env = dict(os.environ, **{MARK: "1"})
    os.execvpe("unshare", ["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec dbus-run-session -- "$@"', "sh",
                           "/usr/bin/python3", str(Path(__file__).resolve()), *sys.argv[1:]], env)

os.environ["PELLAX_BUILD_DIR"] = str(Path(args.build).resolve())
sys.path.insert(0, str(SOURCE / "desktop" / "tests" / "window"))
import pellax_window as pw  # noqa: E402  (the window tests' X server, X client and inspector)

PROGRAM = Path(args.program).resolve() if args.program else Path(args.build).resolve() / "desktop" / "vannodore-pellax"
if not PROGRAM.exists():
    sys.exit(f"startup: {PROGRAM} is not built")


def build_bare(workdir: Path) -> Path:
    exe = workdir / "startup-bare"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", str(exe), str(HERE / "startup_bare.c"), *flags], check=True)
    return exe


def webkit_children(pid: int) -> dict:
    """Names of the WebKit auxiliary processes under `pid` (any depth), from /proc's child lists."""
    found, todo = {}, [pid]
    while todo:
        p = todo.pop()
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    for c in f.read().split():
                        todo.append(int(c))
                        with open(f"/proc/{c}/comm") as g:
                            found[int(c)] = g.read().strip()
        except OSError:
            pass  # gone meanwhile
    return found


def start_once(rig, argv, title, extra_env=None):
    """Starts `argv` and polls until a viewable window titled `title` exists. Returns seconds from exec to the web
    process, to the network process and to the window, and the process (still running)."""
    env = dict(rig.env, **(extra_env or {}))
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    seen = {}
    while True:
        now = time.monotonic() - t0
        for name in webkit_children(proc.pid).values():
            for key, prefix in (("web", "WebKitWebProces"), ("network", "WebKitNetworkPr")):
                if name.startswith(prefix) and key not in seen:
                    seen[key] = now
        if rig.x11.find_window(title):
            return seen.get("web"), seen.get("network"), time.monotonic() - t0, proc
        if proc.poll() is not None or now > 120:
            raise RuntimeError(f"{argv[0]} showed no window (exit {proc.returncode})")
        time.sleep(0.002)


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, 9)
    proc.wait(10)


def fresh_folders(rig):
    """Every start begins like a first start on this machine: empty data, cache and settings."""
    for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "ProgramData", "HOME", "XDG_RUNTIME_DIR"):
        path = Path(rig.env[key])
        shutil.rmtree(path, ignore_errors=True)
        path.mkdir(mode=0o700)


PAGE_TIMELINE_JS = r"""(() => {
  const n = performance.getEntriesByType('navigation')[0] || {};
  const out = { timeOrigin: performance.timeOrigin };
  for (const k of ['fetchStart', 'responseEnd', 'domInteractive', 'domContentLoadedEventEnd', 'loadEventEnd']) out[k] = n[k];
  for (const p of performance.getEntriesByType('paint')) out[p.name] = p.startTime;
  for (const r of performance.getEntriesByType('resource')) out['resource ' + r.name.split('/').pop()] = r.responseEnd;
  return out;
})()"""


def detail(rig, name, argv, title):
    """One start with the inspector on: the page's own timeline against exec (wall clock)."""
    fresh_folders(rig)
    port = pw.free_port()
    wall0 = time.time()
    web, network, shown, proc = start_once(rig, argv, title, {"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{port}"})
    inspector = pw.eventually(lambda: pw.Inspector(port), 30, 0.1, what="the inspector")
    t = inspector.eval(PAGE_TIMELINE_JS)
    inspector.close()
    stop(proc)
    origin = t.pop("timeOrigin") / 1000 - wall0
    print(f"{name}, one start with the inspector on (a little slower), ms after exec: web process {web * 1000:.0f}, "
          f"network process {network * 1000:.0f}, navigation start {origin * 1000:.0f}, window shown {shown * 1000:.0f}")
    for k, v in t.items():
        if v is not None:
            print(f"  {k:40s} {(origin + v / 1000) * 1000:7.0f}")


def main():
    rig = pw.Rig("startup-bench")
    try:
        bare_exe = build_bare(rig.dir)
        results = {"program": [], "bare": []}
        for i in range(args.runs + 1):
            for name, argv, title in (("bare", [str(bare_exe)], "Bare"), ("program", [str(PROGRAM)], "Pellax")):
                fresh_folders(rig)
                web, network, shown, proc = start_once(rig, argv, title)
                stop(proc)
                if i > 0:  # the first round warms the page cache of the libraries
                    results[name].append((web, network, shown))
        ms = lambda xs: [x * 1000 for x in xs if x is not None]  # noqa: E731
        load = open("/proc/loadavg").read().split()[0]
        print(f"start to window shown, {args.runs} starts each, alternating; machine load {load}")
        med = {}
        for name in ("bare", "program"):
            rows = results[name]
            shown = ms(r[2] for r in rows)
            med[name] = statistics.median(shown)
            print(f"  {name:8s} shown median {med[name]:6.0f} ms (min {min(shown):.0f}, max {max(shown):.0f}); "
                  f"web process after {statistics.median(ms(r[0] for r in rows)):.0f} ms, network process after "
                  f"{statistics.median(ms(r[1] for r in rows) or [0]):.0f} ms")
        print(f"  program over bare: +{med['program'] - med['bare']:.0f} ms ({med['program'] / med['bare']:.2f} ×)")
        if args.detail:
            detail(rig, "bare", [str(bare_exe)], "Bare")
            detail(rig, "program", [str(PROGRAM)], "Pellax")
    finally:
        rig.stop()


main()
