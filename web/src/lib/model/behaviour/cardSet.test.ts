import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { ZoneInfo } from '../../bridge/types';
import { FakeTransport, deferred, flushPromises } from '../../../test/fakeTransport';
import { type Model, freshModel, item, seedCards, status, useModelClock } from '../../../test/playerModel';

let m: Model;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

beforeEach(async () => {
  useModelClock();
  m = await freshModel();
});
afterEach(() => {
  vi.useRealTimers();
});

const zone = (name: string, ip: string, uuid = `RINCON_${name}`): ZoneInfo => ({ name, ip, uuid, coordinator: uuid });
const lastPlayersSaved = () => {
  const saves = m.fake.callsOf('save_settings');
  return (saves.at(-1)?.args.settings as { players?: unknown })?.players;
};

describe('reading "players"', () => {
  test('tolerant reading: first 99 elements, no id skipped, defaults for odd fields, bad takes dropped', () => {
    const saved: unknown[] = Array.from({ length: 120 }, (_, i) => ({ id: `id${i}`, name: `N${i}`, ip: '', zone: '' }));
    saved[0] = { name: 'no id' };
    saved[1] = { id: 'x1', name: 5, ip: null, zone: 7, loaded: { item: { uri: '' } } };
    saved[2] = { id: 'x2', name: '', ip: '10.0.0.9', zone: 'Hall', loaded: { item: item(), started: 1, extra: true } };
    const read = m.cards.readSavedCards(saved);
    expect(read).toHaveLength(98);
    expect(read[0]).toEqual({ id: 'x1', name: 'Player 1', ip: '', zone: '' });
    expect(read[1]).toEqual({ id: 'x2', name: '', ip: '10.0.0.9', zone: 'Hall', loaded: { item: item(), started: true } });
    expect(read.at(-1)?.id).toBe('id98');
  });

  test.each([undefined, {}, 'x', 5])('%s reads as no cards', (value) => {
    expect(m.cards.readSavedCards(value)).toEqual([]);
  });

  test('a repeated id gets a fresh one and keeps the rest of the card', () => {
    const read = m.cards.readSavedCards([
      { id: 'same', name: 'A', ip: '1.1.1.1', zone: 'Z' },
      { id: 'same', name: 'B', ip: '2.2.2.2', zone: 'Y', loaded: { item: item() } },
    ]);
    expect(read[0]!.id).toBe('same');
    expect(read[1]!.id).toMatch(UUID);
    expect(read[1]).toMatchObject({ name: 'B', ip: '2.2.2.2', zone: 'Y', loaded: { item: item(), started: false } });
  });

  test('new ids are version-4 UUIDs', () => {
    const ids = new Set(Array.from({ length: 50 }, () => m.cards.newCardId()));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(UUID);
  });
});

describe('card count', () => {
  test.each([
    { ask: 0, want: 1 },
    { ask: 150, want: 99 },
    { ask: 2.7, want: 2 },
    { ask: Number.NaN, want: 1 },
  ])('asking for $ask gives $want', ({ ask, want }) => {
    seedCards(m, ['']);
    m.cardSet.setCardCount(ask);
    expect(m.cards.cards).toHaveLength(want);
  });

  test('5 to 3 and back: the trimmed cards go with their takes; the new ones are fresh', async () => {
    const ids = seedCards(m, ['a', 'b', 'c', 'd', 'e']);
    m.players.takes.set('c4', { item: item(), started: false });
    m.cardSet.setCardCount(3);
    m.cardSet.setCardCount(5);
    await flushPromises();
    expect(m.cards.cards.slice(0, 3).map((c) => c.id)).toEqual(ids.slice(0, 3));
    expect(m.cards.cards.slice(3).map((c) => [c.name, c.ip, c.zone])).toEqual([
      ['Player 4', '', ''],
      ['Player 5', '', ''],
    ]);
    expect(m.cards.cards[3]!.id).not.toBe('c4');
    expect(m.players.takes.get('c4')).toBeUndefined();
    expect(m.fake.callsOf('sonos_set_players')).toHaveLength(2);
  });

  test('rename saves but does not hand the set over', async () => {
    seedCards(m, ['a']);
    m.cardSet.renameCard('c1', '  Studio A ');
    await flushPromises();
    expect(m.cards.cards[0]!.name).toBe('  Studio A ');
    expect(m.fake.callsOf('sonos_set_players')).toEqual([]);
    expect(lastPlayersSaved()).toEqual([{ id: 'c1', name: '  Studio A ', ip: 'a', zone: 'Zone 1' }]);
  });
});

describe('assignZone', () => {
  beforeEach(() => {
    m.zones.knownZones.list = [zone('Kitchen', '10.0.0.5'), zone('Hall', '10.0.0.6')];
  });

  test.each([
    { name: 'a default name follows the zone', at: 2, cardName: 'Player 3', want: 'Kitchen' },
    { name: 'another card’s default name counts as typed', at: 1, cardName: 'Player 3', want: 'Player 3' },
    { name: 'a name equal to the current zone follows', at: 0, cardName: 'Zone 1', want: 'Kitchen' },
    { name: 'a blank name follows', at: 0, cardName: '  ', want: 'Kitchen' },
    { name: 'a typed name stays', at: 0, cardName: 'Desk', want: 'Desk' },
  ])('$name', ({ at, cardName, want }) => {
    seedCards(m, ['1.1.1.1', '1.1.1.2', '1.1.1.3']);
    const card = m.cards.cards[at]!;
    card.name = cardName;
    m.cardSet.assignZone(card.id, '10.0.0.5');
    expect([card.name, card.ip, card.zone]).toEqual([want, '10.0.0.5', 'Kitchen']);
  });

  test('an unknown address keeps the name and leaves the zone name empty', () => {
    seedCards(m, ['1.1.1.1']);
    m.cardSet.assignZone('c1', '10.9.9.9');
    expect(m.cards.cards[0]).toMatchObject({ name: 'Player 1', ip: '10.9.9.9', zone: '' });
  });

  test('moving keeps the old status until the new zone reports; detaching drops it, keeping name and take', async () => {
    seedCards(m, ['1.1.1.1']);
    m.players.takes.set('c1', { item: item(), started: false });
    m.status.applyStatus(status('c1', '1.1.1.1'));
    m.cardSet.assignZone('c1', '10.0.0.6');
    expect(m.players.zoneStatus.get('c1')).toBeDefined();
    expect(m.players.hasReading.has('c1')).toBe(false);
    m.cardSet.assignZone('c1', '');
    await flushPromises();
    expect(m.players.zoneStatus.get('c1')).toBeUndefined();
    expect(m.cards.cards[0]).toMatchObject({ name: 'Hall', ip: '', zone: '' });
    expect(m.players.takes.get('c1')).toBeDefined();
    expect(m.fake.callsOf('sonos_set_players').at(-1)!.args).toEqual({ players: [{ id: 'c1', name: 'Hall', ip: '' }] });
  });

  test('useZoneNames overrides typed names', () => {
    seedCards(m, ['1.1.1.1', '']);
    m.cards.cards[0]!.name = 'Typed';
    m.cards.cards[1]!.name = 'Other';
    m.cardSet.useZoneNames();
    expect(m.cards.cards.map((c) => c.name)).toEqual(['Zone 1', 'Player 2']);
  });
});

describe('handing the set to zone control', () => {
  test('one sonos_set_players at a time; changes made meanwhile are sent as the newest set when it answers', async () => {
    const first = deferred<null>();
    const answers = [first.promise];
    m.fake.on('sonos_set_players', () => answers.shift() ?? null);
    seedCards(m, ['a']);
    m.cardSet.setCardCount(2);
    m.cardSet.setCardCount(3);
    m.cardSet.setCardCount(4);
    await flushPromises();
    expect(m.fake.callsOf('sonos_set_players').map((c) => (c.args.players as unknown[]).length)).toEqual([2]);
    first.resolve(null);
    await flushPromises();
    expect(m.fake.callsOf('sonos_set_players').map((c) => (c.args.players as unknown[]).length)).toEqual([2, 4]);
  });

  test('a rejected hand-over is only warned about; the next change is still sent', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const answers: unknown[] = [Promise.reject('boom'), null];
    m.fake.on('sonos_set_players', () => answers.shift());
    seedCards(m, ['a']);
    m.cardSet.applyCards();
    await flushPromises();
    m.cardSet.setCardCount(2);
    await flushPromises();
    expect(warn.mock.calls).toEqual([['applying players failed', 'boom']]);
    expect(m.fake.callsOf('sonos_set_players')).toHaveLength(2);
  });
});

describe('initPlayers', () => {
  async function start(doc: unknown, fake: FakeTransport) {
    m = await freshModel(fake.on('load_settings', () => doc));
    await m.settingsLoad.loadAppSettings();
    return m.init.initPlayers();
  }

  test('a saved set comes back with its takes, play mode and locations; subscribe before handing over', async () => {
    const fake = new FakeTransport()
      .on('sonos_browse', () => ({ ok: true, items: [item()] }))
      .on('sonos_discover', () => ({ zones: [zone('Hall', '10.0.0.6')] }));
    await start(
      {
        playlist: { automation: true, randomize: 'yes' },
        players: [
          { id: 'p1', name: 'Desk', ip: '', zone: '' },
          { id: 'p2', name: 'Hall', ip: '10.0.0.6', zone: 'Hall', loaded: { item: item(), started: true } },
        ],
        locations: [{ id: 'loc-1', name: 'Main', players: [{ name: 'Desk', ip: '', zone: '' }] }],
      },
      fake,
    );
    await flushPromises();
    expect(fake.calls.map((c) => c.cmd)).toEqual([
      'load_settings',
      'listen sonos://status',
      'sonos_set_players',
      'sonos_browse',
      'sonos_discover',
      'save_settings',
    ]);
    expect(fake.callsOf('sonos_browse')[0]!.args).toMatchObject({ id: 'p2', kind: 'favorites' });
    expect(m.players.playMode).toEqual({ automation: true, randomize: false });
    expect(m.players.takes.get('p2')).toEqual({ item: item(), started: true });
    expect(m.locations.savedLocations.map((l) => l.name)).toEqual(['Main']);
    // A restored set is not new: the first card is not pointed at the first zone found.
    expect(m.cards.cards[0]!.ip).toBe('');
    expect(m.players.clock.now).toBeGreaterThanOrEqual(0);
  });

  test('addresses saved with leading zeros reach zone control in decimal, from the cards and from a location', async () => {
    const fake = new FakeTransport().on('sonos_discover', () => ({ zones: [] }));
    await start(
      {
        players: [{ id: 'p1', name: 'Hall', ip: '192.168.001.050', zone: 'Hall' }],
        locations: [{ id: 'loc-1', name: 'Studio', players: [{ name: 'Desk', ip: '010.000.000.007', zone: 'Desk' }] }],
      },
      fake,
    );
    await flushPromises();
    expect(fake.callsOf('sonos_set_players')[0]!.args.players).toEqual([{ id: 'p1', name: 'Hall', ip: '192.168.1.50' }]);
    m.locationActions.loadLocation('loc-1');
    await flushPromises();
    expect(fake.callsOf('sonos_set_players').at(-1)!.args.players).toEqual([{ id: 'p1', name: 'Desk', ip: '10.0.0.7' }]);
  });

  test.each([{ players: undefined }, { players: [] }, { players: 'x' }])(
    'no saved cards ($players): one new card, saved at once, given the first zone found, favourites read again',
    async ({ players }) => {
      const discovery = deferred<unknown>();
      const fake = new FakeTransport()
        .on('sonos_discover', () => discovery.promise)
        .on('sonos_browse', () => ({ ok: true, items: [item()] }));
      await start({ players }, fake);
      expect(m.cards.cards).toHaveLength(1);
      expect(m.cards.cards[0]).toMatchObject({ name: 'Player 1', ip: '', zone: '' });
      expect(m.cards.cards[0]!.id).toMatch(UUID);
      await flushPromises();
      expect(fake.callsOf('save_settings')).toHaveLength(1);
      expect(fake.callsOf('sonos_browse')).toEqual([]);

      discovery.resolve({ zones: [zone('Kitchen', '10.0.0.5'), zone('Hall', '10.0.0.6')] });
      await flushPromises();
      expect(m.cards.cards[0]).toMatchObject({ name: 'Kitchen', ip: '10.0.0.5', zone: 'Kitchen' });
      expect(fake.callsOf('sonos_set_players').at(-1)!.args.players).toEqual([
        { id: m.cards.cards[0]!.id, name: 'Kitchen', ip: '10.0.0.5' },
      ]);
      expect(fake.callsOf('sonos_browse')).toHaveLength(1);
      expect(m.players.remoteFavorites.items).toHaveLength(1);
    },
  );

  test('a failed settings load: the 12 s toast, the warning, one card that is never saved', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const fake = new FakeTransport().on('sonos_discover', () => ({ zones: [zone('Hall', '10.0.0.6')] }));
    m = await freshModel(fake.on('load_settings', () => Promise.reject('settings.json: not valid JSON')));
    await m.settingsLoad.loadAppSettings();
    await m.init.initPlayers();
    await flushPromises();
    expect(m.toasts.toasts.map((t) => t.kind)).toEqual(['error']);
    expect(warn.mock.calls.map((c) => c[0])).toContain('settings did not load — the card set on screen is not being saved');
    expect(m.cards.cards[0]!.ip).toBe('10.0.0.6');
    expect(fake.callsOf('save_settings')).toEqual([]);
    vi.advanceTimersByTime(11_999);
    expect(m.toasts.toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(m.toasts.toasts).toHaveLength(0);
  });

  test('a refused subscription ends the step: nothing handed over, saved or discovered', async () => {
    const fake = new FakeTransport().on('listen sonos://status', () => Promise.reject('not allowed by ACL'));
    await expect(start({}, fake)).rejects.toBe('not allowed by ACL');
    await flushPromises();
    expect(fake.calls.map((c) => c.cmd)).toEqual(['load_settings', 'listen sonos://status']);
  });
});
