import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { PushSnapshot } from '../../bridge/types';
import { FakeTransport, flushPromises } from '../../../test/fakeTransport';
import { type Model, freshModel, item, offline, seedCards, status, useModelClock } from '../../../test/playerModel';

let m: Model;
const IP = '192.168.1.20';

beforeEach(async () => {
  useModelClock();
  m = await freshModel();
});
afterEach(() => {
  vi.useRealTimers();
});

const player = (snapshot: PushSnapshot, n = 1) => snapshot.players[n - 1]!;

describe('buildSnapshot', () => {
  test('no cards: no players', () => {
    expect(m.snapshot.buildSnapshot()).toEqual({ players: [] });
  });

  test.each([
    { name: 'never read', steps: [], want: { volume: 0, on: false } },
    { name: 'written only, no reading yet', steps: ['write 44'], want: { volume: 44, on: false } },
    { name: 'online and playing', steps: ['play 35'], want: { volume: 35, on: true } },
    { name: 'shown offline after playing at 35', steps: ['play 35', 'offline', 'offline'], want: { volume: 35, on: true } },
    { name: 'online without a level after 20', steps: ['play 20', 'nolevel'], want: { volume: 20, on: true } },
    { name: 'a write after going offline', steps: ['play 35', 'offline', 'offline', 'write 10'], want: { volume: 10, on: true } },
  ])('the level of a card $name', ({ steps, want }) => {
    seedCards(m, [IP]);
    for (const step of steps) {
      const [what, n] = step.split(' ');
      if (what === 'write') void m.actions.setCardVolume('c1', Number(n));
      if (what === 'play') m.status.applyStatus(status('c1', IP, { volume: Number(n) }));
      if (what === 'offline') m.status.applyStatus(offline('c1', IP));
      if (what === 'nolevel') m.status.applyStatus(status('c1', IP, { volume: -1 }));
    }
    expect(player(m.snapshot.buildSnapshot())).toMatchObject(want);
  });

  test('the whole record of a card with a started take, in the order the page writes it', () => {
    seedCards(m, [IP]);
    m.players.startClock();
    m.players.remoteFavorites.items = [item({ uri: 'a' }), item({ uri: 'b' })];
    m.players.takes.set('c1', { item: item({ uri: 'b', title: 'Jingle', artist: 'Studio', durationMs: 0 }), started: true });
    m.status.applyStatus(status('c1', IP, { positionMs: 1_000.4, durationMs: 180_000.5 }));
    vi.advanceTimersByTime(500);
    const p = player(m.snapshot.buildSnapshot());
    expect(Object.keys(p)).toEqual(['name', 'justConnected', 'volume', 'on', 'sel', 'favorites', 'zone', 'take']);
    expect(p).toEqual({
      name: 'Player 1',
      justConnected: true,
      volume: 30,
      on: true,
      sel: 2,
      favorites: 2,
      zone: 'Zone 1',
      take: { label: 'Jingle', artist: 'Studio', elapsedMs: 1_500, durationMs: 180_001 },
    });
    // The announcement is one-shot.
    expect(player(m.snapshot.buildSnapshot()).justConnected).toBe(false);
  });

  test('an armed take reports no elapsed time even while the zone plays; its own duration wins', () => {
    seedCards(m, [IP]);
    m.players.takes.set('c1', { item: item({ durationMs: 61_000 }), started: false });
    m.status.applyStatus(status('c1', IP, { positionMs: 50_000 }));
    expect(player(m.snapshot.buildSnapshot()).take).toMatchObject({ elapsedMs: 0, durationMs: 61_000 });
  });

  test('sel is the first favourite with the take uri; none for no take or no match', () => {
    seedCards(m, [IP, IP, IP]);
    const favs = Array.from({ length: 8 }, (_, i) => item({ uri: i === 3 || i === 6 ? 'dup' : `u${i}` }));
    m.players.remoteFavorites.items = favs;
    m.players.takes.set('c1', { item: item({ uri: 'dup' }), started: false });
    m.players.takes.set('c2', { item: item({ uri: 'elsewhere' }), started: false });
    const snap = m.snapshot.buildSnapshot();
    expect(snap.players.map((p) => p.sel)).toEqual([4, 0, 0]);
    expect(snap.players.map((p) => p.favorites)).toEqual([8, 8, 8]);
  });

  test('durations from a hand-edited take never go negative', () => {
    seedCards(m, [IP]);
    m.players.takes.set('c1', { item: item({ durationMs: -5 }), started: false });
    expect(player(m.snapshot.buildSnapshot()).take?.durationMs).toBe(0);
  });
});

describe('pushSnapshot', () => {
  const snap = (justConnected = false): PushSnapshot => ({
    players: [{ name: 'A', justConnected, volume: 1, on: false, sel: 0, favorites: 0, zone: '', take: null }],
  });

  function recordPushes(): [number, PushSnapshot][] {
    const pushes: [number, PushSnapshot][] = [];
    const start = performance.now();
    m.fake.on('ws_api_push', ({ snapshot }) => void pushes.push([performance.now() - start, snapshot as PushSnapshot]));
    return pushes;
  }

  test('three changes 50 ms apart after a quiet second: the first at once, the third at 250 ms, never the second', () => {
    const pushes = recordPushes();
    const snaps = [snap(), snap(), snap()];
    snaps.forEach((s, i) => {
      s.players[0]!.name = `#${i + 1}`;
      m.snapshot.pushSnapshot(s);
      vi.advanceTimersByTime(50);
    });
    vi.advanceTimersByTime(1000);
    expect(pushes.map(([t, s]) => [t, s.players[0]!.name])).toEqual([
      [0, '#1'],
      [250, '#3'],
    ]);
  });

  test('a newly connected zone goes out at once, also right after another send, and cancels the timer', () => {
    const pushes = recordPushes();
    m.snapshot.pushSnapshot(snap());
    vi.advanceTimersByTime(10);
    m.snapshot.pushSnapshot(snap());
    vi.advanceTimersByTime(10);
    m.snapshot.pushSnapshot(snap(true));
    vi.advanceTimersByTime(1000);
    expect(pushes.map(([t, s]) => [t, s.players[0]!.justConnected])).toEqual([
      [0, false],
      [20, true],
    ]);
  });

  test('a rejection is warned about once per distinct message, and again after a success', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const answers = ['A', 'A', 'B', null, 'B'];
    m.fake.on('ws_api_push', () => {
      const a = answers.shift();
      return a === null ? null : Promise.reject(`invalid args \`snapshot\` for command \`ws_api_push\`: ${a}`);
    });
    for (let i = 0; i < 5; i++) {
      m.snapshot.pushSnapshot(snap());
      vi.advanceTimersByTime(300);
      await flushPromises();
    }
    expect(warn.mock.calls.map((c) => String(c[1]).slice(-1))).toEqual(['A', 'B', 'B']);
    expect(warn.mock.calls[0]![0]).toBe(
      'control api: push rejected — connected surfaces will see stale cards until this clears:',
    );
  });
});
