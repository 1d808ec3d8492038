#!/usr/bin/env node
// The page under a full status stream: 99 cards, each receiving a status about every poll interval (1.5 s, as the
// host's poll threads send them), for a given time, in headless chromium on loopback. An in-page stand-in for the desktop shell
// answers every command and delivers the events as the shell does (statuses batched over 100 ms, one call per
// batch), so only the page's own work and the delivery the page gets in the desktop program are measured.
//
//   node bench/page-status.mjs [--minutes 5] [--cards 99] [--dist web/dist] [--mixer off|on] [--trace seconds] [--trace-file out.json (and out.cpuprofile)] [--bare-minutes 1]
//
// Reports the main thread's busy share (wall time in tasks, and CPU time), long tasks (> 50 ms), and the JS heap after
// a forced GC, sampled every 30 s; then the same shares for a bare page that receives the same stream and does nothing
// with it (--bare-minutes, 1 by default, 0 to skip). With --trace it first records a DevTools trace of that many seconds and prints where
// the renderer's main thread spent its time (self time by event name). The page's build is used as it is (build it first: npm run build in web/).
import { createServer } from 'node:http';
import { readFile, readdir, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const web = resolve(here, '../web');
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 && process.argv[at + 1] !== undefined ? process.argv[at + 1] : fallback;
}
const minutes = Number(option('minutes', '5'));
const cardCount = Math.min(99, Math.max(1, Number(option('cards', '99'))));
const dist = resolve(option('dist', join(web, 'dist')));
const mixerOpen = option('mixer', 'off') === 'on';
const traceSeconds = Number(option('trace', '0'));
const traceFile = option('trace-file', '');
const bareMinutes = Number(option('bare-minutes', '1'));
const chromiumPath = process.env.PELLAX_CHROMIUM ?? '/usr/bin/chromium';
const WARMUP_MS = 15_000;
// Follows POLL_INTERVAL, the host's pause between two polls of a zone, read from where the back end sets it.
const POLL_INTERVAL_MS = await pollInterval();

async function pollInterval() {
  const header = resolve(here, '../players/include/pellax_players/registry.hpp');
  const found = /POLL_INTERVAL\{(\d+)\}/.exec(await readFile(header, 'utf8'));
  if (!found) throw new Error(`no POLL_INTERVAL in ${header}`);
  return Number(found[1]);
}
const SAMPLE_MS = 30_000;

// The bare reference: the same stand-in shell and status stream, received by a page that only subscribes to it. What
// it costs is the floor of the delivery (the generator, the decoding, the timers), which the page's figure includes.
const BARE_PATH = '/__bare__.html';
const BARE_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head><body><script>
  const shell = window.__PELLAX__;
  shell.invoke('plugin:event|listen', { event: 'sonos://status', handler: shell.registerCallback(() => {}) })
    .then(() => shell.invoke('sonos_set_players', {}));
</script></body></html>`;

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };
const server = createServer(async (req, res) => {
  let path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname);
  if (path === BARE_PATH) return void res.writeHead(200, { 'content-type': 'text/html' }).end(BARE_PAGE);
  if (path.endsWith('/')) path += 'index.html';
  const file = normalize(join(dist, path));
  if (!file.startsWith(dist + sep)) return void res.writeHead(404).end();
  try {
    const body = await readFile(file);
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${server.address().port}/index.html`;

// Runs in the page before its scripts: the shell's bridge and event path, a household of cardCount zones, and their
// poll threads.
function installHousehold({ cardCount, mixerOpen, pollIntervalMs }) {
  const callbacks = new Map();
  const listeners = new Map();
  let nextId = 1;
  let nextListener = 1;
  const hex = (n) => n.toString(16).padStart(12, '0');
  const cards = Array.from({ length: cardCount }, (_, i) => ({
    id: `00000000-0000-4000-8000-${hex(i + 1)}`,
    name: `Card ${i + 1}`,
    ip: `10.0.${Math.floor(i / 200)}.${(i % 200) + 2}`,
    zone: `Zone ${i + 1}`,
  }));
  const item = (n) => ({
    id: `FV:2/${n}`,
    title: `Favourite ${n}`,
    artist: `Artist ${n % 7}`,
    album: '',
    upnpClass: 'object.item.audioItem.musicTrack',
    albumArtUri: `/getaa?s=1&u=fav${n % 12}`,
    uri: `x-file-cifs://nas/fav${n}.flac`,
    durationMs: 180_000 + n * 1000,
    metadata: '<DIDL-Lite/>',
    isContainer: false,
  });
  const favourites = Array.from({ length: 24 }, (_, i) => item(i + 1));
  // A third of the cards hold a started take, so the clock drives their progress and the snapshots.
  cards.forEach((c, i) => {
    if (i % 3 === 0) c.loaded = { item: favourites[i % favourites.length], started: true };
  });
  const cover = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  const stats = (window.__benchStats = { statuses: 0, pushes: 0, commands: 0 });

  // The shell's event path (desktop/shell: events.cpp, Core::drain, the bridge's dispatch). Statuses are held: the
  // first one queued while no drain is due starts a 100 ms timer, and the drain takes everything queued by then and
  // hands it to the page in one JavaScript call, [[handler, event, listenerId, payload], ...] as JSON text, which the
  // bridge parses and dispatches record by record in that one task.
  const STATUS_WINDOW_MS = 100;
  const dispatchBatch = (batch) => {
    for (const [h, event, id, payload] of JSON.parse(batch)) {
      const cb = callbacks.get(h);
      if (!cb) continue;
      try {
        cb({ event, id, payload });
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
    }
  };

  // The zones' poll threads run outside the page in the real program, so here they cost the page's thread nothing
  // until their statuses are drained: each card has the time its next status is due (a status, then the poll's own
  // time plus the poll interval), and a drain emits every status due by then, in the order they were due. Tracks cycle through a
  // fixed set, so after the first rounds no new cover or title is ever seen.
  const zones = [];
  function status(zone) {
    zone.position += pollIntervalMs + 50;
    if (zone.position > 180_000) {
      zone.position = 0;
      zone.track = (zone.track + 1) % 30;
    }
    const { card, i, track } = zone;
    return JSON.stringify({
      id: card.id,
      ip: card.ip,
      online: true,
      state: i % 4 === 3 ? 'STOPPED' : 'PLAYING',
      title: `Track ${track}`,
      artist: `Band ${track % 5}`,
      album: `Album ${track % 9}`,
      durationMs: 180_000,
      positionMs: zone.position,
      volume: 20 + (i % 60),
      muted: false,
      artKey: `/getaa?s=1&u=track${track}`,
      coordinatorUuid: '',
      uuid: `RINCON_${i}`,
    });
  }
  function armTimer() {
    const next = Math.min(...zones.map((z) => z.due));
    setTimeout(drain, Math.max(0, next - performance.now()) + STATUS_WINDOW_MS);
  }
  function drain() {
    const now = performance.now();
    const queued = [];
    for (const zone of zones) {
      while (zone.due <= now) {
        queued.push({ at: zone.due, payload: status(zone) });
        zone.due += pollIntervalMs + 20 + Math.random() * 60;
      }
    }
    queued.sort((a, b) => a.at - b.at);
    stats.statuses += queued.length;
    const ids = listeners.get('sonos://status') ?? [];
    const records = [];
    for (const { payload } of queued) for (const { handler, id } of ids) records.push(`[${handler},"sonos://status",${id},${payload}]`);
    if (records.length) dispatchBatch(`[${records.join(',')}]`);
    armTimer();
  }
  function startPolling() {
    const now = performance.now();
    cards.forEach((card, i) => zones.push({ card, i, track: i % 30, position: (i * 7919) % 150_000, due: now + Math.random() * pollIntervalMs }));
    armTimer();
  }

  const answers = {
    show_main_window: () => null,
    load_settings: () => ({ players: cards, mixerOpen, playlist: { automation: true, randomize: false } }),
    save_settings: () => null,
    check_update: () => ({ available: false, current: '35.0924', latest: '', url: '', sha256: '' }),
    app_version: () => '35.0924',
    sonos_set_players: () => {
      if (!stats.polling) {
        stats.polling = true;
        startPolling();
      }
      return null;
    },
    sonos_discover: () => ({ zones: cards.map((c, i) => ({ name: c.zone, ip: c.ip, uuid: `RINCON_${i}`, coordinator: `RINCON_${i}` })) }),
    sonos_browse: ({ kind }) => ({ ok: true, items: kind === 'favorites' ? favourites : [] }),
    sonos_artwork: () => cover,
    ws_api_push: () => {
      stats.pushes++;
      return null;
    },
  };

  async function invoke(cmd, args = {}) {
    stats.commands++;
    const body = JSON.parse(JSON.stringify(args));
    if (cmd === 'plugin:event|listen') {
      const ids = listeners.get(body.event) ?? [];
      const id = nextListener++;
      ids.push({ handler: body.handler, id });
      listeners.set(body.event, ids);
      return id;
    }
    const answer = answers[cmd];
    return answer ? answer(body) : true;
  }

  window.__PELLAX__ = Object.freeze({
    isDesktop: true,
    invoke,
    registerCallback(cb) {
      const id = nextId++;
      callbacks.set(id, cb);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  });

  // Long tasks, as the page itself sees them.
  window.__benchLong = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__benchLong.push({ at: e.startTime, ms: e.duration });
  }).observe({ type: 'longtask', buffered: true });
}

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--enable-precise-memory-info', `--pellax-bench=${process.pid}`],
});
const context = await browser.newContext({ viewport: { width: 1600, height: 900 } });
await context.addInitScript(installHousehold, { cardCount, mixerOpen, pollIntervalMs: POLL_INTERVAL_MS });

const mb = (bytes) => (bytes / 1024 / 1024).toFixed(2);
const TICK = 100; // clock ticks per second of /proc's utime and stime on Linux
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CPU seconds used so far by the main thread of every renderer under this browser. Unlike the task durations, this
// does not grow when other programs compete for the CPU.
async function rendererMainCpu(browserPid) {
  const parent = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const under = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 10; p = parent.get(p) ?? 0, hops++) if (p === browserPid) return true;
    return false;
  };
  const cpu = new Map();
  for (const pid of parent.keys()) {
    if (pid === browserPid || !under(pid)) continue;
    try {
      // A renderer's main thread is the process's own first thread.
      if (!(await readFile(`/proc/${pid}/cmdline`, 'utf8')).includes('--type=renderer')) continue;
      const f = (await readFile(`/proc/${pid}/task/${pid}/stat`, 'utf8')).split(') ')[1].split(' ');
      cpu.set(pid, (Number(f[11]) + Number(f[12])) / TICK);
    } catch {
      // gone meanwhile
    }
  }
  return cpu;
}

// The browser process is the one carrying this run's marker switch and no --type.
let browserPid = 0;
for (const name of await readdir('/proc')) {
  if (!/^\d+$/.test(name)) continue;
  const cmd = await readFile(`/proc/${name}/cmdline`, 'utf8').catch(() => '');
  if (cmd.includes(`--pellax-bench=${process.pid}`) && !cmd.includes('--type=')) browserPid = Number(name);
}

/**
 * Measures one page for `ms`: busy share from the DevTools task metrics, main-thread CPU from /proc, and, when
 * `heapEveryMs` is given, the JS heap after a forced GC at that interval. The GC calls run on the main thread and
 * count in TaskDuration too, so the busy share is an upper bound.
 */
async function measure(page, cdp, ms, heapEveryMs) {
  const metric = async (name) => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === name)?.value ?? 0;
  const heapAfterGc = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('HeapProfiler.collectGarbage');
    return metric('JSHeapUsedSize');
  };
  const metrics = async () => ({ task: await metric('TaskDuration'), script: await metric('ScriptDuration'), style: await metric('RecalcStyleDuration'), layout: await metric('LayoutDuration') });
  const start = { wall: Date.now(), ...(await metrics()), cpu: await rendererMainCpu(browserPid) };
  const startStats = await page.evaluate(() => ({ ...window.__benchStats, perfNow: performance.now() }));
  const heap = heapEveryMs ? [{ at: 0, bytes: await heapAfterGc() }] : [];
  while (Date.now() - start.wall < ms) {
    await sleep(Math.min(heapEveryMs ?? ms, ms - (Date.now() - start.wall)));
    if (heapEveryMs) heap.push({ at: Date.now() - start.wall, bytes: await heapAfterGc() });
  }
  const end = { wall: Date.now(), ...(await metrics()), cpu: await rendererMainCpu(browserPid) };
  const endStats = await page.evaluate(() => ({ ...window.__benchStats, perfNow: performance.now() }));
  const wallS = (end.wall - start.wall) / 1000;
  const share = (key) => (100 * (end[key] - start[key])) / wallS;
  // The page's renderer is the one whose main thread worked the most.
  const cpuUsed = Math.max(0, ...[...end.cpu].map(([k, v]) => v - (start.cpu.get(k) ?? v)));
  return {
    wallS,
    busy: share('task'),
    script: share('script'),
    style: share('style'),
    layout: share('layout'),
    cpu: (100 * cpuUsed) / wallS,
    statuses: (endStats.statuses - startStats.statuses) / wallS,
    pushes: (endStats.pushes - startStats.pushes) / wallS,
    fromPerfNow: startStats.perfNow,
    heap,
  };
}

// Self time per event name on the renderer's main thread, from complete ('X') and begin/end ('B'/'E') events.
function mainThreadProfile(events, seconds) {
  const main = events.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  if (!main) return 'no renderer main thread in the trace';
  const spans = [];
  const open = [];
  for (const e of events) {
    if (e.pid !== main.pid || e.tid !== main.tid) continue;
    if (e.ph === 'X' && e.dur > 0) spans.push({ name: e.name, ts: e.ts, end: e.ts + e.dur });
    else if (e.ph === 'B') open.push({ name: e.name, ts: e.ts });
    else if (e.ph === 'E' && open.length) {
      const b = open.pop();
      spans.push({ name: b.name, ts: b.ts, end: e.ts });
    }
  }
  spans.sort((a, b) => a.ts - b.ts || b.end - a.end);
  const self = new Map();
  const count = new Map();
  const stack = [];
  let top = 0;
  for (const s of spans) {
    while (stack.length && stack.at(-1).end <= s.ts) stack.pop();
    const parent = stack.at(-1);
    if (parent) self.set(parent.name, (self.get(parent.name) ?? 0) - (Math.min(s.end, parent.end) - s.ts));
    else top += s.end - s.ts;
    self.set(s.name, (self.get(s.name) ?? 0) + (s.end - s.ts));
    count.set(s.name, (count.get(s.name) ?? 0) + 1);
    stack.push(s);
  }
  const pct = (us) => ((100 * us) / 1e6 / seconds).toFixed(2);
  const rows = [...self].filter(([, us]) => us > 0).sort((a, b) => b[1] - a[1]).slice(0, 20);
  return [`trace ${seconds} s: main thread in events ${pct(top)} % of wall time; self time by event (% of wall time):`,
    ...rows.map(([name, us]) => `  ${pct(us).padStart(6)}  ${name} (${(count.get(name) / seconds).toFixed(1)}/s)`)].join('\n');
}

// Self time per script function from a sampled CPU profile.
function scriptProfile(profile, seconds) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const hits = new Map();
  for (let i = 0; i < profile.samples.length; i++) {
    const node = byId.get(profile.samples[i]);
    const f = node.callFrame;
    if (f.functionName === '(idle)' || f.functionName === '(program)') continue;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
    hits.set(key, (hits.get(key) ?? 0) + (profile.timeDeltas[i + 1] ?? 0));
  }
  const pct = (us) => ((100 * us) / 1e6 / seconds).toFixed(2);
  const rows = [...hits].sort((a, b) => b[1] - a[1]).slice(0, 25);
  return ['script self time by function (% of wall time):', ...rows.map(([k, us]) => `  ${pct(us).padStart(6)}  ${k}`)].join('\n');
}

async function traceAndProfile(cdp, seconds) {
  const chunks = [];
  cdp.on('Tracing.dataCollected', ({ value }) => chunks.push(...value));
  const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink', 'cc', 'v8', 'toplevel', '__metadata'] },
  });
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  await sleep(seconds * 1000);
  const { profile } = await cdp.send('Profiler.stop');
  await cdp.send('Tracing.end');
  await done;
  if (traceFile) {
    await writeFile(traceFile, JSON.stringify({ traceEvents: chunks }));
    await writeFile(traceFile.replace(/(\.json)?$/, '.cpuprofile'), JSON.stringify(profile));
  }
  console.log(mainThreadProfile(chunks, seconds));
  console.log(scriptProfile(profile, seconds));
}

const page = await context.newPage();
const cdp = await context.newCDPSession(page);
await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
const t0 = Date.now();
await page.goto(url);
await page.waitForSelector('.shell');
await page.waitForFunction((n) => document.querySelectorAll('.strip > .card .now').length === n, cardCount, { timeout: 60_000 });
const readyMs = Date.now() - t0;
const startupLong = await page.evaluate(() => window.__benchLong.map((e) => e.ms));
await sleep(WARMUP_MS);
if (traceSeconds > 0) await traceAndProfile(cdp, traceSeconds);

const run = await measure(page, cdp, minutes * 60_000, SAMPLE_MS);
const runLong = await page.evaluate((from) => window.__benchLong.filter((e) => e.at >= from).map((e) => e.ms), run.fromPerfNow);
await page.close();

let bare;
if (bareMinutes > 0) {
  const barePage = await context.newPage();
  const bareCdp = await context.newCDPSession(barePage);
  await bareCdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  await barePage.goto(url.replace('/index.html', BARE_PATH));
  await barePage.waitForFunction(() => window.__benchStats.statuses > 0);
  await sleep(WARMUP_MS);
  bare = await measure(barePage, bareCdp, bareMinutes * 60_000);
}
await browser.close();
server.close();

const [load1] = (await readFile('/proc/loadavg', 'utf8')).split(' ');
const heap = run.heap;
const afterFirstMinute = heap.filter((h) => h.at >= 60_000);
const growth = afterFirstMinute.length > 1 ? afterFirstMinute.at(-1).bytes - afterFirstMinute[0].bytes : 0;
const f1 = (x) => x.toFixed(1);
const lines = [
  `cards ${cardCount}, mixer ${mixerOpen ? 'open' : 'closed'}, measured ${f1(run.wallS / 60)} min after ${WARMUP_MS / 1000} s of warm-up`,
  `start-up: shell with every card live after ${readyMs} ms; longest start-up task ${startupLong.length ? Math.max(...startupLong).toFixed(0) + ' ms' : 'none over 50 ms'}`,
  `statuses ${f1(run.statuses)}/s, snapshot pushes ${f1(run.pushes)}/s`,
  `main thread busy ${f1(run.busy)} % of wall time in tasks (script ${f1(run.script)} %, style ${f1(run.style)} %, layout ${f1(run.layout)} %); main thread CPU ${f1(run.cpu)} %; machine load ${load1}`,
  `long tasks (> 50 ms) ${runLong.length}${runLong.length ? `, longest ${Math.max(...runLong).toFixed(0)} ms` : ''}`,
  `JS heap after GC (MB): ${heap.map((h) => `${Math.round(h.at / 1000)}s ${mb(h.bytes)}`).join(', ')}`,
  `heap growth after the first minute: ${growth >= 0 ? '+' : ''}${mb(growth)} MB`,
];
if (bare) {
  lines.push(
    `bare reference (same stream, no page; ${f1(bare.wallS / 60)} min, ${f1(bare.statuses)} statuses/s): busy ${f1(bare.busy)} % (script ${f1(bare.script)} %), main thread CPU ${f1(bare.cpu)} %`,
    `page over the bare reference: busy ${f1(run.busy - bare.busy)} points (${(run.busy / bare.busy).toFixed(2)} ×), CPU ${f1(run.cpu - bare.cpu)} points (${(run.cpu / Math.max(bare.cpu, 0.01)).toFixed(2)} ×)`,
  );
}
console.log(lines.join('\n'));
