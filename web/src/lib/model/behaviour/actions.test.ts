import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { FakeTransport, flushPromises } from '../../../test/fakeTransport';
import { type Model, freshModel, item, seedCards, status, useModelClock } from '../../../test/playerModel';

let m: Model;
const IP = '192.168.1.20';

beforeEach(async () => {
  useModelClock();
  m = await freshModel(new FakeTransport().on('sonos_transport', () => true).on('sonos_play_item', () => true));
  seedCards(m, [IP, '192.168.1.21']);
});
afterEach(() => {
  vi.useRealTimers();
});

/** Times (ms from the start) and levels of every sonos_set_volume sent. */
function recordVolumeSends(): [number, number][] {
  const sends: [number, number][] = [];
  const start = performance.now();
  m.fake.on('sonos_set_volume', ({ volume }) => void sends.push([performance.now() - start, volume as number]));
  return sends;
}

describe('the level limiter', () => {
  test('a drag every 16 ms sends at once, then the latest level every 120 ms, and always the last one', async () => {
    const sends = recordVolumeSends();
    for (let level = 10; level <= 40; level++) {
      void m.actions.setCardVolume('c1', level);
      await flushPromises();
      if (level < 40) vi.advanceTimersByTime(16);
    }
    vi.advanceTimersByTime(1000);
    await flushPromises();
    // 31 moves over 480 ms: 10 at once, then the level standing at each 120 ms step; 40 came just after the
    // send at 480 ms, so it follows 120 ms later and nothing after it.
    expect(sends).toEqual([
      [0, 10],
      [120, 17],
      [240, 24],
      [360, 32],
      [480, 39],
      [600, 40],
    ]);
  });

  test.each([
    { name: 'two calls 50 ms apart after a pause: the second 120 ms after the first', gaps: [0, 50], want: [[0, 1], [120, 2]] },
    { name: 'a call 200 ms after the last send goes at once', gaps: [0, 200], want: [[0, 1], [200, 2]] },
    { name: 'three quick calls: the middle one is replaced', gaps: [0, 10, 20], want: [[0, 1], [120, 3]] },
  ])('$name', async ({ gaps, want }) => {
    const sends = recordVolumeSends();
    let t = 0;
    for (const [i, at] of gaps.entries()) {
      vi.advanceTimersByTime(at - t);
      t = at;
      void m.actions.setCardVolume('c1', i + 1);
      await flushPromises();
    }
    vi.advanceTimersByTime(500);
    await flushPromises();
    expect(sends).toEqual(want);
  });

  test('each card has its own limiter', async () => {
    const sends: string[] = [];
    m.fake.on('sonos_set_volume', ({ id, volume }) => void sends.push(`${id}:${volume}`));
    void m.actions.setCardVolume('c1', 5);
    void m.actions.setCardVolume('c2', 6);
    await flushPromises();
    expect(sends).toEqual(['c1:5', 'c2:6']);
  });

  test('a level waiting for a card that is then removed is never sent', async () => {
    const sends = recordVolumeSends();
    void m.actions.setCardVolume('c2', 10);
    void m.actions.setCardVolume('c2', 20);
    m.cardSet.setCardCount(1);
    vi.advanceTimersByTime(500);
    await flushPromises();
    expect(sends).toEqual([[0, 10]]);
    expect(m.players.volumeLimiter.has('c2')).toBe(false);
  });

  test('the card shows the level at once, and it stands in as the last level until a reading comes', () => {
    void m.actions.setCardVolume('c1', 33);
    expect(m.players.lastLevel.get('c1')).toEqual({ volume: 33, on: false });
    m.status.applyStatus(status('c1', IP, { volume: 33 }));
    void m.actions.setCardVolume('c1', 34.6);
    expect(m.players.zoneStatus.get('c1')!.s.volume).toBe(35);
    expect(m.players.lastLevel.get('c1')).toEqual({ volume: 35, on: true });
  });
});

describe('starting takes', () => {
  const playlist = item({ id: 'SQ:7', title: 'Evening', uri: 'file:///jffs/settings/savedqueues.rsq#7', isContainer: true });
  const track = (n: number) => item({ id: `SQ:7/${n}`, title: `Track ${n}`, uri: `x-file-cifs://nas/t${n}.mp3` });

  test.each([
    {
      name: 'nothing armed resumes the zone',
      take: undefined,
      mode: { automation: false, randomize: false },
      want: { cmd: 'sonos_transport', args: { id: 'c1', action: 'play' } },
    },
    {
      name: 'a started take resumes the zone',
      take: { item: item(), started: true },
      mode: { automation: false, randomize: false },
      want: { cmd: 'sonos_transport', args: { id: 'c1', action: 'play' } },
    },
    {
      name: 'a single entry plays from the top',
      take: { item: item(), started: false },
      mode: { automation: false, randomize: false },
      want: { cmd: 'sonos_play_item', args: { id: 'c1', uri: item().uri, metadata: '<DIDL-Lite/>', track: 0, mode: { automation: false, randomize: false } } },
    },
    {
      name: 'automation off: only the chosen track of a playlist plays',
      take: { item: playlist, started: false, track: { index: 3, item: track(3) } },
      mode: { automation: false, randomize: true },
      want: { cmd: 'sonos_play_item', args: { id: 'c1', uri: track(3).uri, metadata: '<DIDL-Lite/>', track: 0, mode: { automation: false, randomize: true } } },
    },
    {
      name: 'automation on: the whole playlist from the chosen track',
      take: { item: playlist, started: false, track: { index: 3, item: track(3) } },
      mode: { automation: true, randomize: true },
      want: { cmd: 'sonos_play_item', args: { id: 'c1', uri: playlist.uri, metadata: '<DIDL-Lite/>', track: 3, mode: { automation: true, randomize: true } } },
    },
    {
      name: 'a playlist without rows plays from the top',
      take: { item: playlist, started: false },
      mode: { automation: true, randomize: false },
      want: { cmd: 'sonos_play_item', args: { id: 'c1', uri: playlist.uri, metadata: '<DIDL-Lite/>', track: 0, mode: { automation: true, randomize: false } } },
    },
  ])('$name', async ({ take, mode, want }) => {
    Object.assign(m.players.playMode, mode);
    if (take) m.players.takes.set('c1', take);
    await m.actions.pressPlay('c1');
    const sent = m.fake.calls.filter((c) => c.cmd.startsWith('sonos_'));
    expect(sent).toEqual([want]);
    if (take) expect(m.players.takes.get('c1')?.started).toBe(true);
    if (take?.track) expect(m.players.takes.get('c1')?.track?.index).toBe(3);
  });

  test('the mode sent is the one at the start, not a later one', async () => {
    m.players.takes.set('c1', { item: item(), started: false });
    m.players.playMode.automation = true;
    const started = m.actions.pressPlay('c1');
    m.players.playMode.automation = false;
    await started;
    expect(m.fake.callsOf('sonos_play_item')[0]!.args.mode).toEqual({ automation: true, randomize: false });
  });
});

describe('failures', () => {
  const warn = () => vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  test.each([
    { name: 'transport refused', cmd: 'sonos_transport', answer: () => false, run: (m: Model) => m.actions.sendTransport('c1', 'stop'), toast: 'The zone did not accept that command.', warning: undefined },
    { name: 'transport rejected', cmd: 'sonos_transport', answer: () => Promise.reject('boom'), run: (m: Model) => m.actions.sendTransport('c1', 'stop'), toast: 'The zone did not accept that command.', warning: 'transport failed' },
    { name: 'play refused', cmd: 'sonos_play_item', answer: () => false, run: (m: Model) => m.actions.playTake('c1', item({ title: 'Jingle' })), toast: 'Could not start “Jingle”.', warning: undefined },
    { name: 'play rejected', cmd: 'sonos_play_item', answer: () => Promise.reject('boom'), run: (m: Model) => m.actions.playTake('c1', item({ title: 'Jingle' })), toast: 'Could not start “Jingle”.', warning: 'play item failed' },
    { name: 'level rejected', cmd: 'sonos_set_volume', answer: () => Promise.reject('boom'), run: (m: Model) => m.actions.setCardVolume('c1', 5), toast: undefined, warning: 'set volume failed' },
    { name: 'level refused', cmd: 'sonos_set_volume', answer: () => false, run: (m: Model) => m.actions.setCardVolume('c1', 5), toast: undefined, warning: undefined },
    { name: 'mute rejected', cmd: 'sonos_set_mute', answer: () => Promise.reject('boom'), run: (m: Model) => m.actions.toggleMute('c1'), toast: undefined, warning: 'set mute failed' },
    { name: 'seek rejected', cmd: 'sonos_seek', answer: () => Promise.reject('boom'), run: (m: Model) => m.actions.seekCard('c1', 1000), toast: undefined, warning: 'seek failed' },
  ])('$name', async ({ cmd, answer, run, toast, warning }) => {
    const spy = warn();
    m.fake.on(cmd, answer);
    await run(m);
    expect(m.toasts.toasts.map((t) => [t.msg, t.kind])).toEqual(toast ? [[toast, 'error']] : []);
    expect(spy.mock.calls).toEqual(warning ? [[warning, 'boom']] : []);
  });

  test('a failed start leaves the take started and names the single track it tried', async () => {
    m.fake.on('sonos_play_item', () => false);
    m.players.takes.set('c1', {
      item: item({ title: 'Evening', isContainer: true }),
      started: false,
      track: { index: 2, item: item({ title: 'Second', uri: 'x-file://2' }) },
    });
    await m.actions.pressPlay('c1');
    expect(m.players.takes.get('c1')?.started).toBe(true);
    expect(m.toasts.toasts[0]?.msg).toBe('Could not start “Second”.');
  });
});

describe('mute, seek and take edits', () => {
  test('mute flips the shown state, and a card without status sends mute on', async () => {
    await m.actions.toggleMute('c2');
    m.status.applyStatus(status('c1', IP, { muted: true }));
    await m.actions.toggleMute('c1');
    expect(m.fake.callsOf('sonos_set_mute').map((c) => c.args)).toEqual([
      { id: 'c2', mute: true },
      { id: 'c1', mute: false },
    ]);
    expect(m.players.zoneStatus.get('c1')!.s.muted).toBe(false);
  });

  test('seek moves the shown position and restarts the clock from it', async () => {
    m.players.startClock();
    m.status.applyStatus(status('c1', IP, { positionMs: 10_000 }));
    vi.advanceTimersByTime(2000);
    await m.actions.seekCard('c1', 60_000);
    expect(m.status.clockPosition('c1')).toBe(60_000);
    vi.advanceTimersByTime(1000);
    expect(m.status.clockPosition('c1')).toBe(61_000);
    expect(m.fake.callsOf('sonos_seek')[0]!.args).toEqual({ id: 'c1', positionMs: 60_000 });
  });

  test('setTakeTrack only acts on the card whose take is that playlist, and re-arms it', () => {
    const playlist = item({ uri: 'pl://1', isContainer: true });
    m.actions.setTakeTrack('c1', 'pl://1', 2, item());
    expect(m.players.takes.get('c1')).toBeUndefined();
    m.players.takes.set('c2', { item: item({ uri: 'other' }), started: true });
    m.actions.setTakeTrack('c2', 'pl://1', 2, item());
    expect(m.players.takes.get('c2')).toEqual({ item: item({ uri: 'other' }), started: true });

    m.players.takes.set('c1', { item: playlist, started: true, track: { index: 1, item: item({ title: 'One' }) } });
    m.actions.setTakeTrack('c1', 'pl://1', 3, item({ title: 'Three' }));
    expect(m.players.takes.get('c1')?.started).toBe(false);
    expect(m.players.takes.get('c1')?.track).toEqual({ index: 3, item: item({ title: 'Three' }) });
  });

  test('a playlist with no rows arms without a start track', () => {
    m.actions.loadPlaylistTake('c1', item({ isContainer: true }), []);
    expect(m.players.takes.get('c1')).toEqual({ item: item({ isContainer: true }), started: false });
  });

  test.each([
    { saved: { automation: true, randomize: true }, want: { automation: true, randomize: true } },
    { saved: { automation: 'true', randomize: 1 }, want: { automation: false, randomize: false } },
    { saved: null, want: { automation: false, randomize: false } },
    { saved: { randomize: true }, want: { automation: false, randomize: true } },
  ])('play mode read from $saved', ({ saved, want }) => {
    expect(m.players.readPlayMode(saved)).toEqual(want);
  });

  test('setPlayMode saves the whole record, unless the settings failed to load', async () => {
    m.actions.setPlayMode({ automation: true });
    await flushPromises();
    expect(m.fake.callsOf('save_settings').map((c) => c.args)).toEqual([
      { settings: { playlist: { automation: true, randomize: false } } },
    ]);
    m.settings.settingsStatus.loadFailed = true;
    m.actions.setPlayMode({ randomize: true });
    await flushPromises();
    expect(m.fake.callsOf('save_settings')).toHaveLength(1);
    expect(m.players.playMode).toEqual({ automation: true, randomize: true });
  });
});
