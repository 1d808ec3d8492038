"""Simulated speakers (pellax-speaker-sim processes), the flapping ones, and their request log."""

import array
import json
import subprocess
import threading
import time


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
