import { type MockInstance, afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { UdpCommand, WsApiSet } from '../../bridge/types';
import { FakeTransport, flushPromises } from '../../../test/fakeTransport';
import { type Model, freshModel, item, seedCards, status, useModelClock } from '../../../test/playerModel';

let m: Model;
let warn: MockInstance<typeof console.warn>;
const favourites = Array.from({ length: 10 }, (_, i) => item({ id: `FV:2/${i + 1}`, title: `Fav ${i + 1}`, uri: `fav://${i + 1}` }));

beforeEach(async () => {
  useModelClock();
  m = await freshModel(new FakeTransport().on('sonos_transport', () => true).on('sonos_play_item', () => true));
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  // Card 1 armed and reporting; card 2 not armed and its zone has not reported yet.
  seedCards(m, ['10.0.0.1', '10.0.0.2']);
  m.players.takes.set('c1', { item: item({ title: 'Armed', uri: 'armed://1' }), started: false });
  m.status.applyStatus(status('c1', '10.0.0.1'));
  m.players.remoteFavorites.items = favourites;
});
afterEach(() => {
  vi.useRealTimers();
});

const sonosCalls = () => m.fake.calls.filter((c) => c.cmd.startsWith('sonos_')).map((c) => [c.cmd, c.args]);

describe('remote commands act on the card at that number', () => {
  test.each<{ name: string; event: { udp: UdpCommand } | { ws: WsApiSet }; calls: unknown[]; warning?: string; pushes: number }>([
    { name: 'UDP PLAY for card 3 of 2', event: { udp: { action: 'play', player: 3 } }, calls: [], warning: 'udp: no card 3 — ignoring play', pushes: 0 },
    { name: 'UDP STOP for card 2', event: { udp: { action: 'stop', player: 2 } }, calls: [['sonos_transport', { id: 'c2', action: 'stop' }]], pushes: 0 },
    { name: 'UDP PLAY on an armed card starts its take', event: { udp: { action: 'play', player: 1 } }, calls: [['sonos_play_item', { id: 'c1', uri: 'armed://1', metadata: '<DIDL-Lite/>', track: 0, mode: { automation: false, randomize: false } }]], pushes: 0 },
    { name: 'UDP PLAY with nothing armed resumes', event: { udp: { action: 'play', player: 2 } }, calls: [['sonos_transport', { id: 'c2', action: 'play' }]], pushes: 0 },
    { name: 'on true starts the armed take', event: { ws: { player: 1, key: 'on', value: true } }, calls: [['sonos_play_item', { id: 'c1', uri: 'armed://1', metadata: '<DIDL-Lite/>', track: 0, mode: { automation: false, randomize: false } }]], pushes: 0 },
    { name: 'on false stops', event: { ws: { player: 1, key: 'on', value: false } }, calls: [['sonos_transport', { id: 'c1', action: 'stop' }]], pushes: 0 },
    { name: 'a level for a card with a reading', event: { ws: { player: 1, key: 'volume', value: 55 } }, calls: [['sonos_set_volume', { id: 'c1', volume: 55 }]], pushes: 1 },
    { name: 'a level before the zone reported', event: { ws: { player: 2, key: 'volume', value: 55 } }, calls: [], warning: 'ws-api: card 2 has no reading from its zone yet — ignoring volume 55; Sonos sets the level on connect', pushes: 1 },
    { name: 'a level that is not a number', event: { ws: { player: 1, key: 'volume', value: true } }, calls: [], pushes: 1 },
    { name: 'sel 0', event: { ws: { player: 2, key: 'sel', value: 0 } }, calls: [], pushes: 1 },
    { name: 'sel beyond the favourites', event: { ws: { player: 2, key: 'sel', value: 12 } }, calls: [], warning: 'ws-api: favourite 12 does not exist — ignoring sel', pushes: 1 },
    { name: 'fader 0', event: { ws: { player: 0, key: 'volume', value: 10 } }, calls: [], warning: 'ws-api: no card 0 — ignoring set volume', pushes: 1 },
    { name: 'fader 3 of 2', event: { ws: { player: 3, key: 'on', value: true } }, calls: [], warning: 'ws-api: no card 3 — ignoring set on', pushes: 0 },
  ])('$name', async ({ event, calls, warning, pushes }) => {
    m.fake.calls.length = 0;
    if ('udp' in event) m.remote.handleUdpCommand(event.udp);
    else m.remote.onWsApiSetEvent(event.ws);
    await flushPromises();
    expect(sonosCalls()).toEqual(calls);
    expect(warn.mock.calls.map((c) => c[0])).toEqual(warning ? [warning] : []);
    expect(m.fake.callsOf('ws_api_push')).toHaveLength(pushes);
  });

  test('sel 1 arms the first favourite without playing, and the pushed snapshot says so', async () => {
    m.fake.calls.length = 0;
    m.remote.onWsApiSetEvent({ player: 2, key: 'sel', value: 1 });
    await flushPromises();
    expect(m.players.takes.get('c2')).toEqual({ item: favourites[0], started: false });
    expect(sonosCalls()).toEqual([]);
    const pushed = m.fake.callsOf('ws_api_push')[0]!.args.snapshot as { players: { sel: number }[] };
    expect(pushed.players[1]!.sel).toBe(1);
  });

  test('a refused level write pushes the card level as it stands', async () => {
    void m.actions.setCardVolume('c2', 12);
    await flushPromises();
    m.fake.calls.length = 0;
    m.remote.onWsApiSetEvent({ player: 2, key: 'volume', value: 90 });
    await flushPromises();
    vi.advanceTimersByTime(300);
    const pushed = m.fake.callsOf('ws_api_push').at(-1)!.args.snapshot as { players: { volume: number }[] };
    expect(pushed.players[1]!.volume).toBe(12);
    expect(m.fake.callsOf('sonos_set_volume')).toEqual([]);
  });

  test('numbers follow the card order at the moment of the event', async () => {
    m.cardSet.setCardCount(1);
    m.fake.calls.length = 0;
    m.remote.handleUdpCommand({ action: 'stop', player: 2 });
    await flushPromises();
    expect(sonosCalls()).toEqual([]);
    expect(warn.mock.calls.at(-1)?.[0]).toBe('udp: no card 2 — ignoring stop');
  });

  test('cardByNumber refuses numbers that are not whole', () => {
    expect([1, 1.5, '1', 2, 0, -1].map((n) => m.remote.cardByNumber(n)?.id)).toEqual([
      'c1',
      undefined,
      undefined,
      'c2',
      undefined,
      undefined,
    ]);
  });
});

describe('loadRemoteFavorites', () => {
  test('asks through the first card with an address and replaces the list only on an answer', async () => {
    m.cards.cards[0]!.ip = '';
    const answers: unknown[] = [{ ok: false, items: [] }, Promise.reject('boom'), { ok: true, items: [item({ uri: 'n' })] }];
    m.fake.on('sonos_browse', () => answers.shift());
    await m.remote.loadRemoteFavorites();
    await m.remote.loadRemoteFavorites();
    expect(m.players.remoteFavorites.items).toBe(favourites);
    expect(warn.mock.calls.map((c) => c[0])).toEqual(['favourites for the remote protocols failed to load']);
    await m.remote.loadRemoteFavorites();
    expect(m.players.remoteFavorites.items.map((i) => i.uri)).toEqual(['n']);
    expect(m.fake.callsOf('sonos_browse').map((c) => c.args)).toEqual(
      Array(3).fill({ id: 'c2', kind: 'favorites', arg: '', refresh: false }),
    );
  });

  test('no card with an address: nothing is asked', async () => {
    m.cards.cards.forEach((c) => (c.ip = ''));
    await m.remote.loadRemoteFavorites();
    expect(m.fake.callsOf('sonos_browse')).toEqual([]);
  });
});
