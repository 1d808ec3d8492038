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
