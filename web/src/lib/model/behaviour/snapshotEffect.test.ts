// The root's snapshot effect re-runs on exactly what a snapshot shows, and on nothing else.
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { type Model, freshModel, item, seedCards, status, useModelClock } from '../../../test/playerModel';

let m: Model;
let builds = 0;
let stop: () => void;
const flush = () => m.effects.flushSync();

beforeEach(async () => {
  useModelClock();
  m = await freshModel();
  seedCards(m, ['10.0.0.1', '10.0.0.2']);
  builds = 0;
  stop = m.effects.effectRoot(() => {
    builds++;
    m.snapshot.pushSnapshot(m.snapshot.buildSnapshot());
  });
  flush();
  builds = 0;
});
afterEach(() => {
  stop();
  vi.useRealTimers();
});

function buildsAfter(step: () => void): number {
  const before = builds;
  step();
  flush();
  return builds - before;
}

test('each accepted status, card change, take change and favourites read builds once', () => {
  expect(buildsAfter(() => m.status.applyStatus(status('c1', '10.0.0.1')))).toBe(1);
  // A dropped single miss changes nothing shown.
  expect(buildsAfter(() => m.status.applyStatus(status('c1', '10.0.0.1', { online: false, volume: -1 })))).toBe(0);
  expect(buildsAfter(() => void m.actions.setCardVolume('c1', 40))).toBe(1);
  expect(buildsAfter(() => m.cardSet.renameCard('c2', 'Foyer'))).toBe(1);
  expect(buildsAfter(() => m.actions.loadTake('c2', item()))).toBe(1);
  expect(buildsAfter(() => (m.players.remoteFavorites.items = [item()]))).toBe(1);
});

test('plain maps never trigger it: a level written for a card without status builds nothing', () => {
  expect(buildsAfter(() => void m.actions.setCardVolume('c2', 40))).toBe(0);
  expect(m.snapshot.buildSnapshot().players[1]!.volume).toBe(40);
});

test('the clock drives it only while a card with a started take plays', () => {
  m.players.startClock();
  m.status.applyStatus(status('c1', '10.0.0.1', { state: 'PLAYING' }));
  flush();
  expect(buildsAfter(() => vi.advanceTimersByTime(250))).toBe(0);
  m.actions.loadTake('c1', item());
  flush();
  expect(buildsAfter(() => vi.advanceTimersByTime(250))).toBe(0);
  void m.actions.playTake('c1', item());
  flush();
  expect(buildsAfter(() => vi.advanceTimersByTime(250))).toBe(1);
  m.status.applyStatus(status('c1', '10.0.0.1', { state: 'PAUSED_PLAYBACK' }));
  flush();
  expect(buildsAfter(() => vi.advanceTimersByTime(1000))).toBe(0);
});

test('a first reading is announced at once, even right after another push', () => {
  const pushes = () => m.fake.callsOf('ws_api_push').length;
  m.status.applyStatus(status('c1', '10.0.0.1'));
  flush();
  const before = pushes();
  m.status.applyStatus(status('c2', '10.0.0.2'));
  flush();
  expect(pushes()).toBe(before + 1);
  const last = m.fake.callsOf('ws_api_push').at(-1)!.args.snapshot as { players: { justConnected: boolean }[] };
  expect(last.players.map((p) => p.justConnected)).toEqual([false, true]);
});

// The root's own effect body: it builds only when a push can go out.
type Pushed = { players: { volume: number; justConnected: boolean }[] };
function rootEffect(): { pushes: () => Pushed[]; stop: () => void } {
  stop();
  vi.advanceTimersByTime(1000);
  const before = m.fake.callsOf('ws_api_push').length;
  const stopRoot = m.effects.effectRoot(() => m.snapshot.snapshotEffect());
  flush();
  return {
    pushes: () => m.fake.callsOf('ws_api_push').slice(before).map((c) => c.args.snapshot as Pushed),
    stop: stopRoot,
  };
}

test('changes within the push interval go out once, at its end, as the latest state; a quiet model pushes nothing', () => {
  m.status.applyStatus(status('c1', '10.0.0.1'));
  m.status.applyStatus(status('c2', '10.0.0.2'));
  const root = rootEffect();
  expect(root.pushes()).toHaveLength(1);
  for (const volume of [10, 20, 30]) {
    vi.advanceTimersByTime(50);
    m.status.applyStatus(status('c1', '10.0.0.1', { volume }));
    flush();
  }
  expect(root.pushes()).toHaveLength(1);
  vi.advanceTimersByTime(100);
  flush();
  expect(root.pushes()).toHaveLength(2);
  expect(root.pushes()[1]!.players[0]!.volume).toBe(30);
  vi.advanceTimersByTime(2000);
  flush();
  expect(root.pushes()).toHaveLength(2);
  // A change long after the last push goes out at once.
  m.cardSet.renameCard('c2', 'Foyer');
  flush();
  expect(root.pushes()).toHaveLength(3);
  root.stop();
});

test('a first reading while pushes are held back is announced at once, and later changes wait for the interval', () => {
  m.status.applyStatus(status('c1', '10.0.0.1'));
  const root = rootEffect();
  vi.advanceTimersByTime(20);
  m.status.applyStatus(status('c1', '10.0.0.1', { volume: 12 }));
  flush();
  vi.advanceTimersByTime(20);
  m.status.applyStatus(status('c2', '10.0.0.2'));
  flush();
  expect(root.pushes().map((p) => p.players.map((q) => q.justConnected))).toEqual([
    [true, false],
    [false, true],
  ]);
  expect(root.pushes()[1]!.players[0]!.volume).toBe(12);
  m.status.applyStatus(status('c2', '10.0.0.2', { volume: 44 }));
  flush();
  vi.advanceTimersByTime(200);
  flush();
  expect(root.pushes()).toHaveLength(2);
  vi.advanceTimersByTime(60);
  flush();
  expect(root.pushes()).toHaveLength(3);
  expect(root.pushes()[2]!.players[1]!.volume).toBe(44);
  root.stop();
});
