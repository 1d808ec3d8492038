import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { FakeTransport, flushPromises } from '../../../test/fakeTransport';
import { type Model, freshModel, offline, seedCards, status, useModelClock } from '../../../test/playerModel';

let m: Model;
const IP = '192.168.1.20';

beforeEach(async () => {
  useModelClock();
  m = await freshModel(new FakeTransport().on('sonos_discover', () => ({ zones: [] })));
  seedCards(m, [IP, '192.168.1.21']);
});
afterEach(() => {
  vi.useRealTimers();
});

const shown = (id = 'c1') => m.players.zoneStatus.get(id)?.s;

describe('position smoothing', () => {
  // A track stored at 10 s while playing; the clock has run on by 1 s, so the clock position is 11 s.
  test.each([
    { name: 'a report 400 ms behind keeps the clock position', over: { positionMs: 10_600 }, want: 11_000 },
    { name: 'a report 1400 ms behind is still smoothed', over: { positionMs: 9_600 }, want: 11_000 },
    { name: 'a report 1600 ms behind is a seek back', over: { positionMs: 9_400 }, want: 9_400 },
    { name: 'a report ahead is taken', over: { positionMs: 11_500 }, want: 11_500 },
    { name: 'a new title is taken as reported', over: { positionMs: 10_600, title: 'Next' }, want: 10_600 },
    { name: 'a new art key is taken as reported', over: { positionMs: 10_600, artKey: '/art/2' }, want: 10_600 },
    { name: 'a zone that paused is taken as reported', over: { positionMs: 10_600, state: 'PAUSED_PLAYBACK' }, want: 10_600 },
  ])('$name', ({ over, want }) => {
    m.players.startClock();
    m.status.applyStatus(status('c1', IP, { positionMs: 10_000 }));
    vi.advanceTimersByTime(1000);
    expect(m.status.clockPosition('c1')).toBe(11_000);
    m.status.applyStatus(status('c1', IP, over));
    expect(shown()?.positionMs).toBe(want);
  });
});

describe('clockPosition', () => {
  test('no status, paused, playing, capped, a stream past its "end", and a status newer than the last tick', () => {
    m.players.startClock();
    expect(m.status.clockPosition('c1')).toBe(0);

    m.status.applyStatus(status('c1', IP, { state: 'PAUSED_PLAYBACK', positionMs: 5_000 }));
    vi.advanceTimersByTime(1000);
    expect(m.status.clockPosition('c1')).toBe(5_000);

    m.status.applyStatus(status('c1', IP, { positionMs: 5_000, durationMs: 5_600, title: 'Short' }));
    // The status arrived after the last tick: no negative elapsed time.
    expect(m.status.clockPosition('c1')).toBe(5_000);
    vi.advanceTimersByTime(250);
    expect(m.status.clockPosition('c1')).toBe(5_250);
    vi.advanceTimersByTime(1000);
    expect(m.status.clockPosition('c1')).toBe(5_600);

    m.status.applyStatus(status('c1', IP, { positionMs: 5_000, durationMs: 0, title: 'Stream' }));
    vi.advanceTimersByTime(10_000);
    expect(m.status.clockPosition('c1')).toBe(15_000);
  });
});

describe('missed polls', () => {
  const on = () => status('c1', IP);
  const off = () => offline('c1', IP);
  test.each([
    { name: 'online, offline, online: the miss never shows', seq: [on, off, on], online: true, misses: 0, reading: true, connected: 1 },
    { name: 'online, offline, offline: the second miss shows', seq: [on, off, off], online: false, misses: 2, reading: false, connected: 1 },
    { name: 'after two misses the next reading is a new connection', seq: [on, off, off, on], online: true, misses: 0, reading: true, connected: 2 },
    { name: 'a first status that is offline shows at once', seq: [off], online: false, misses: 1, reading: false, connected: 0 },
  ])('$name', ({ seq, online, misses, reading, connected }) => {
    let flags = 0;
    for (const make of seq) {
      m.status.applyStatus(make());
      // buildSnapshot consumes the one-shot flag; count how often it was raised.
      if (m.players.connectedFlag.delete('c1')) flags++;
    }
    expect(shown()?.online).toBe(online);
    expect(m.players.missCount.get('c1')).toBe(misses);
    expect(m.players.hasReading.has('c1')).toBe(reading);
    expect(flags).toBe(connected);
  });

  test('a zone that never reports a level is stored but gives no reading', () => {
    m.status.applyStatus(status('c1', IP, { volume: -1 }));
    expect(shown()?.volume).toBe(-1);
    expect(m.players.hasReading.has('c1')).toBe(false);
    expect(m.players.lastLevel.has('c1')).toBe(false);
  });
});

describe('level hold', () => {
  test('a written level wins over differing reports for 1600 ms, not at 1600 ms', async () => {
    m.status.applyStatus(status('c1', IP, { volume: 25 }));
    void m.actions.setCardVolume('c1', 40);
    const timeline: [number, number][] = [];
    for (const at of [500, 1599, 1600, 2000]) {
      vi.advanceTimersByTime(at - (timeline.at(-1)?.[0] ?? 0));
      m.status.applyStatus(status('c1', IP, { volume: 25 }));
      timeline.push([at, shown()!.volume]);
    }
    expect(timeline).toEqual([
      [500, 40],
      [1599, 40],
      [1600, 25],
      [2000, 25],
    ]);
    expect(m.players.lastLevel.get('c1')).toEqual({ volume: 25, on: true });
  });

  test('the first report of the written level ends the hold', () => {
    m.status.applyStatus(status('c1', IP, { volume: 25 }));
    void m.actions.setCardVolume('c1', 40);
    vi.advanceTimersByTime(300);
    m.status.applyStatus(status('c1', IP, { volume: 40 }));
    vi.advanceTimersByTime(100);
    m.status.applyStatus(status('c1', IP, { volume: 25 }));
    expect(shown()?.volume).toBe(25);
  });

  test('an offline status leaves the hold standing', () => {
    m.status.applyStatus(status('c1', IP, { volume: 25 }));
    void m.actions.setCardVolume('c1', 40);
    m.status.applyStatus(offline('c1', IP));
    m.status.applyStatus(offline('c1', IP));
    vi.advanceTimersByTime(500);
    m.status.applyStatus(status('c1', IP, { volume: 25 }));
    expect(shown()?.volume).toBe(40);
  });
});

describe('topology and artwork', () => {
  test('every change of leader refreshes the zone list, also one carried by a dropped miss', async () => {
    const leaders = ['', '', 'RINCON_L', 'RINCON_L', '', 'RINCON_L'];
    for (const [i, leader] of leaders.entries()) {
      // The fifth status is a single missed poll: dropped, yet its empty leader counts.
      const s = i === 4 ? offline('c1', IP) : status('c1', IP, { coordinatorUuid: leader });
      m.status.applyStatus(s);
      await flushPromises();
    }
    expect(m.fake.callsOf('sonos_discover')).toHaveLength(3);
    expect(shown()?.coordinatorUuid).toBe('RINCON_L');
  });

  test('one request per art key, whichever card shows it; a key known to have no image asks nothing', async () => {
    m.fake.on('sonos_artwork', ({ artKey }) => (artKey === '/art/none' ? '' : 'data:image/png;base64,AAAA'));
    m.status.applyStatus(status('c1', IP, { artKey: '/art/1' }));
    m.status.applyStatus(status('c2', '192.168.1.21', { artKey: '/art/1' }));
    m.status.applyStatus(status('c1', IP, { artKey: '/art/none' }));
    await flushPromises();
    m.status.applyStatus(status('c2', '192.168.1.21', { artKey: '/art/none' }));
    m.status.applyStatus(status('c2', '192.168.1.21', { artKey: '/art/1' }));
    await flushPromises();
    expect(m.fake.callsOf('sonos_artwork').map((c) => c.args)).toEqual([
      { id: 'c1', artKey: '/art/1' },
      { id: 'c1', artKey: '/art/none' },
    ]);
    expect(m.artwork.zoneArtwork('c2')).toBe('data:image/png;base64,AAAA');
    expect(m.artwork.zoneArtwork('c1')).toBe('');
  });
});

describe('statuses that belong to no card on screen', () => {
  test.each([
    { name: 'a removed card', event: () => status('gone', IP, { artKey: '/art/x' }) },
    { name: 'the old address of a re-addressed card', event: () => status('c1', '192.168.1.99', { artKey: '/art/x' }) },
  ])('$name: nothing is stored and no cover is asked for', async ({ event }) => {
    m.status.applyStatus(event());
    await flushPromises();
    expect([...m.players.zoneStatus.keys()]).toEqual([]);
    expect(m.players.hasReading.size).toBe(0);
    expect(m.players.lastCoordinator.size).toBe(0);
    expect(m.fake.callsOf('sonos_artwork')).toEqual([]);
    expect(m.players.artCache.has('/art/x')).toBe(false);
  });
});
