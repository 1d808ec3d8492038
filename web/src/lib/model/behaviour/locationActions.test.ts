import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { flushPromises } from '../../../test/fakeTransport';
import { type Model, freshModel, item, seedCards, status, useModelClock } from '../../../test/playerModel';

let m: Model;

beforeEach(async () => {
  useModelClock();
  m = await freshModel();
});
afterEach(() => {
  vi.useRealTimers();
});

const lastLocationsSaved = () =>
  (m.fake.callsOf('save_settings').at(-1)?.args.settings as { locations?: unknown } | undefined)?.locations;

describe('ids and names', () => {
  test('two saves in the same millisecond still get different ids of the documented form', () => {
    seedCards(m, ['']);
    vi.setSystemTime(new Date('2026-03-01T10:00:00Z'));
    const ids = Array.from({ length: 20 }, () => m.locationActions.saveLocation('x').id);
    expect(new Set(ids).size).toBe(20);
    for (const id of ids) expect(id).toMatch(/^loc-[0-9a-z]{8}-[0-9a-z]{1,5}$/);
    expect(ids[0]!.split('-')[1]).toBe(Date.UTC(2026, 2, 1, 10).toString(36));
  });

  test('names are trimmed; a blank one is "Location"; renaming to blank keeps the old name', async () => {
    seedCards(m, ['']);
    const a = m.locationActions.saveLocation('  Hall  ');
    const b = m.locationActions.saveLocation('   ');
    m.locationActions.renameLocation(a.id, '  ');
    m.locationActions.renameLocation(b.id, ' Foyer ');
    m.locationActions.renameLocation('loc-none', 'X');
    expect(m.locations.savedLocations.map((l) => l.name)).toEqual(['Hall', 'Foyer']);
    await flushPromises();
    expect((lastLocationsSaved() as { name: string }[]).map((l) => l.name)).toEqual(['Hall', 'Foyer']);
  });
});

describe('reading "locations"', () => {
  test('tolerant reading', () => {
    const cards = Array.from({ length: 120 }, (_, i) => ({ name: `N${i}`, ip: `10.0.0.${i}`, zone: 'Z' }));
    const read = m.locations.readSavedLocations([
      { id: 'loc-a', name: '  ', players: cards },
      { name: 'no id', players: [] },
      { id: 'loc-b', name: 'No players' },
      { id: 'loc-c', name: ' Kept as is ', players: [7, { name: 5, ip: '1.1.1.1', loaded: { item: item() } }] },
      { id: 'loc-a', name: 'Same id', players: [] },
    ]);
    expect(read.map((l) => l.name)).toEqual(['Location', ' Kept as is ', 'Same id']);
    expect(read[0]!.players).toHaveLength(99);
    expect(read[1]!.players).toEqual([
      { name: '', ip: '', zone: '' },
      { name: '', ip: '1.1.1.1', zone: '', loaded: { item: item(), started: false } },
    ]);
    // A repeated id gets a fresh one.
    expect(read[2]!.id).not.toBe('loc-a');
    expect(read[2]!.id).toMatch(/^loc-/);
  });
});

describe('saving and loading', () => {
  test('a location is a copy: later take changes do not reach it, and each load copies again', () => {
    seedCards(m, ['10.0.0.1', '']);
    m.players.takes.set('c1', { item: item({ title: 'First' }), started: true });
    const loc = m.locationActions.saveLocation('Hall');
    m.players.takes.get('c1')!.item.title = 'Changed';
    expect(loc.players[0]!.loaded?.item.title).toBe('First');
    m.locationActions.loadLocation(loc.id);
    m.players.takes.get('c1')!.started = false;
    expect(m.locations.savedLocations[0]!.players[0]!.loaded?.started).toBe(true);
  });

  test('3 saved, loaded over 5: the first three keep their ids and take the saved cards; 4 and 5 go', async () => {
    seedCards(m, ['10.0.0.1', '10.0.0.2', '']);
    m.players.takes.set('c1', { item: item({ title: 'Saved' }), started: false });
    const loc = m.locationActions.saveLocation('Three');
    m.cardSet.setCardCount(5);
    const ids = m.cards.cards.map((c) => c.id);
    m.cards.cards[2]!.ip = '10.0.0.3';
    m.players.takes.set(ids[2]!, { item: item({ title: 'Held just before' }), started: false });
    m.players.takes.set(ids[4]!, { item: item(), started: false });
    m.status.applyStatus(status('c1', '10.0.0.1'));
    m.fake.calls.length = 0;

    m.locationActions.loadLocation(loc.id);
    await flushPromises();
    expect(m.cards.cards.map((c) => c.id)).toEqual(ids.slice(0, 3));
    expect(m.cards.cards.map((c) => [c.name, c.ip, c.zone])).toEqual([
      ['Player 1', '10.0.0.1', 'Zone 1'],
      ['Player 2', '10.0.0.2', 'Zone 2'],
      ['Player 3', '', ''],
    ]);
    expect(m.players.takes.get(ids[0]!)?.item.title).toBe('Saved');
    // Empty when saved: empty after loading, even though it held a take just before.
    expect(m.players.takes.get(ids[2]!)).toBeUndefined();
    expect(m.players.takes.get(ids[4]!)).toBeUndefined();
    // Every card shows as connecting until its first status.
    expect(m.players.zoneStatus.get('c1')).toBeUndefined();
    expect(m.fake.callsOf('sonos_set_players')).toHaveLength(1);
    expect(m.locations.activeLocation()?.id).toBe(loc.id);
  });

  test('loaded over fewer cards, the extra card gets a new id', () => {
    seedCards(m, ['a', 'b', 'c']);
    const loc = m.locationActions.saveLocation('Three');
    m.cardSet.setCardCount(2);
    m.locationActions.loadLocation(loc.id);
    expect(m.cards.cards.map((c) => c.id).slice(0, 2)).toEqual(['c1', 'c2']);
    expect(m.cards.cards[2]!.id).not.toBe('c3');
    expect(m.cards.cards[2]!.ip).toBe('c');
  });

  test('a hand-edited empty location loads as one card without a zone', () => {
    seedCards(m, ['a', 'b']);
    m.locations.savedLocations.push(...m.locations.readSavedLocations([{ id: 'loc-e', name: 'Empty', players: [] }]));
    m.locationActions.loadLocation('loc-e');
    expect(m.cards.cards).toEqual([{ id: 'c1', name: 'Player 1', ip: '', zone: '' }]);
  });

  test('a level waiting for a card that the load drops or re-addresses is not sent; an unchanged card keeps it', async () => {
    seedCards(m, ['a', 'b', 'c']);
    m.locations.savedLocations.push(
      ...m.locations.readSavedLocations([{ id: 'loc-1', name: 'Two', players: [{ ip: 'a' }, { ip: 'elsewhere' }] }]),
    );
    for (const id of ['c1', 'c2', 'c3']) {
      void m.actions.setCardVolume(id, 10);
      void m.actions.setCardVolume(id, 20);
    }
    m.locationActions.loadLocation('loc-1');
    vi.advanceTimersByTime(500);
    await flushPromises();
    expect(m.fake.callsOf('sonos_set_volume').map((c) => c.args)).toEqual([
      { id: 'c1', volume: 10 },
      { id: 'c2', volume: 10 },
      { id: 'c3', volume: 10 },
      { id: 'c1', volume: 20 },
    ]);
  });
});

describe('the active location', () => {
  test('follows zones and count, not names or takes; the first match wins', () => {
    seedCards(m, ['10.0.0.1', '']);
    const first = m.locationActions.saveLocation('First');
    m.locationActions.saveLocation('Second');
    expect(m.locations.activeLocation()?.id).toBe(first.id);
    m.cardSet.renameCard('c1', 'Renamed');
    m.players.takes.set('c1', { item: item(), started: false });
    expect(m.locations.activeLocation()?.id).toBe(first.id);
    m.cards.cards[1]!.ip = '10.0.0.2';
    expect(m.locations.activeLocation()).toBeUndefined();
    m.cards.cards[1]!.ip = '';
    m.cardSet.setCardCount(3);
    expect(m.locations.activeLocation()).toBeUndefined();
  });

  test('delete removes and saves; an unknown id changes nothing', async () => {
    seedCards(m, ['']);
    const a = m.locationActions.saveLocation('A');
    m.locationActions.deleteLocation('loc-none');
    m.locationActions.deleteLocation(a.id);
    await flushPromises();
    expect(m.locations.savedLocations).toEqual([]);
    expect(lastLocationsSaved()).toEqual([]);
  });

  test('nothing is saved while the settings failed to load, yet the list still changes', async () => {
    seedCards(m, ['']);
    m.settings.settingsStatus.loadFailed = true;
    m.locationActions.saveLocation('A');
    await flushPromises();
    expect(m.locations.savedLocations).toHaveLength(1);
    expect(m.fake.callsOf('save_settings')).toEqual([]);
  });
});
