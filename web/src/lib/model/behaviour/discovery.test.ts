import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { ZoneInfo } from '../../bridge/types';
import { FakeTransport, deferred, flushPromises } from '../../../test/fakeTransport';
import { type Model, freshModel, item, seedCards, status, useModelClock } from '../../../test/playerModel';

let m: Model;

beforeEach(async () => {
  useModelClock();
  m = await freshModel();
});
afterEach(() => {
  vi.useRealTimers();
});

const zone = (name: string, ip: string, uuid = `RINCON_${name}`, coordinator = uuid): ZoneInfo => ({ name, ip, uuid, coordinator });

describe('discoverZones', () => {
  test('cards follow a moved zone by name (case counts); zone names follow the address', async () => {
    seedCards(m, ['10.0.0.1', '10.0.0.2', '10.0.0.3', '10.0.0.4']);
    const [a, b, c, d] = m.cards.cards;
    a!.zone = 'Kitchen';
    b!.zone = 'Kitchen';
    c!.zone = 'hall';
    d!.zone = 'Old name';
    m.fake.on('sonos_discover', () => ({
      zones: [zone('Hall', '10.0.0.9'), zone('Kitchen', '10.0.0.7'), zone('New name', '10.0.0.4')],
    }));
    await m.discovery.discoverZones(true);
    expect(m.fake.callsOf('sonos_discover')[0]!.args).toEqual({ deep: true });
    expect(m.cards.cards.map((c) => [c.ip, c.zone])).toEqual([
      ['10.0.0.7', 'Kitchen'],
      ['10.0.0.7', 'Kitchen'],
      ['10.0.0.3', 'hall'],
      ['10.0.0.4', 'New name'],
    ]);
    expect(m.cards.cards[3]!.name).toBe('Player 4');
    expect(m.fake.callsOf('sonos_set_players')).toHaveLength(1);
    expect(m.zones.discovery).toEqual({ state: 'done', error: '' });
  });

  test('finding nothing empties the list, keeps every card and only saves', async () => {
    seedCards(m, ['10.0.0.1']);
    m.zones.knownZones.list = [zone('Hall', '10.0.0.1')];
    m.fake.on('sonos_discover', () => ({ zones: [] }));
    await m.discovery.discoverZones();
    await flushPromises();
    expect(m.zones.knownZones.list).toEqual([]);
    expect(m.cards.cards[0]).toMatchObject({ ip: '10.0.0.1', zone: 'Zone 1' });
    expect(m.fake.callsOf('sonos_set_players')).toEqual([]);
    expect(m.fake.callsOf('save_settings')).toHaveLength(1);
  });

  test('a discovery while one runs returns at once', async () => {
    const answer = deferred<unknown>();
    m.fake.on('sonos_discover', () => answer.promise);
    const first = m.discovery.discoverZones();
    await m.discovery.discoverZones(true);
    expect(m.zones.discovery.state).toBe('running');
    answer.resolve({ zones: [] });
    await first;
    expect(m.fake.callsOf('sonos_discover')).toHaveLength(1);
  });

  test('a rejection is an error state with its text; the list stays', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    m.zones.knownZones.list = [zone('Hall', '10.0.0.1')];
    m.fake.on('sonos_discover', () => Promise.reject(new Error('Command sonos_discover not allowed by ACL')));
    await m.discovery.discoverZones();
    expect(m.zones.discovery).toEqual({ state: 'error', error: 'Command sonos_discover not allowed by ACL' });
    expect(m.zones.knownZones.list).toHaveLength(1);
    expect(warn.mock.calls[0]![0]).toBe('zone discovery failed');
  });
});

describe('refreshTopology', () => {
  test('calls during a pass collapse into one more pass; an empty answer keeps the list', async () => {
    const answers = [deferred<unknown>(), deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    m.fake.on('sonos_discover', () => answers[n++]!.promise);
    const run = m.discovery.refreshTopology();
    void m.discovery.refreshTopology();
    void m.discovery.refreshTopology();
    void m.discovery.refreshTopology();
    answers[0]!.resolve({ zones: [zone('A', '1')] });
    await flushPromises();
    expect(m.zones.knownZones.list.map((z) => z.name)).toEqual(['A']);
    void m.discovery.refreshTopology();
    answers[1]!.resolve({ zones: [] });
    await run;
    expect(m.fake.callsOf('sonos_discover')).toHaveLength(2);
    expect(m.zones.knownZones.list.map((z) => z.name)).toEqual(['A']);
    // Not busy any more: the next call makes a pass of its own.
    void m.discovery.refreshTopology();
    expect(m.fake.callsOf('sonos_discover')).toHaveLength(3);
  });
});

describe('addZoneByAddress', () => {
  test('nothing at the address: none, list unchanged; an answer: the count of every zone now known', async () => {
    m.zones.knownZones.list = [zone('Hall', '10.0.0.1')];
    const answers: unknown[] = [{ zones: [] }, Promise.reject('x'), { zones: [zone('A', '1'), zone('B', '2'), zone('C', '3')] }];
    m.fake.on('sonos_add_zone', () => answers.shift());
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await m.discovery.addZoneByAddress(' 10.0.0.50 ')).toBeUndefined();
    expect(await m.discovery.addZoneByAddress('10.0.0.50')).toBeUndefined();
    expect(m.zones.knownZones.list).toHaveLength(1);
    expect(await m.discovery.addZoneByAddress('10.0.0.50')).toBe(3);
    expect(m.fake.callsOf('sonos_add_zone')[0]!.args).toEqual({ ip: '10.0.0.50' });
  });

  test('a typed address with leading zeros is sent in decimal', async () => {
    m.fake.on('sonos_add_zone', () => ({ zones: [] }));
    await m.discovery.addZoneByAddress(' 192.168.001.050 ');
    expect(m.fake.callsOf('sonos_add_zone')[0]!.args).toEqual({ ip: '192.168.1.50' });
  });
});

describe('grouping', () => {
  test('targets are leaders with a uuid, other than the own zone, in list order', () => {
    m.zones.knownZones.list = [
      zone('Bar', '1', 'RINCON_B'),
      zone('Own', '2', 'RINCON_OWN'),
      zone('Follower', '3', 'RINCON_F', 'RINCON_B'),
      { name: 'Nameless', ip: '4', uuid: '', coordinator: '' },
      zone('Alone', '5', 'RINCON_AL', ''),
    ];
    expect(m.zones.groupTargets('RINCON_OWN').map((z) => z.name)).toEqual(['Bar', 'Alone']);
    expect(m.zones.groupTargets('').map((z) => z.name)).toEqual(['Bar', 'Own', 'Alone']);
  });

  test('groupWith collapses the card at once; without a zone uuid it does nothing at all', async () => {
    seedCards(m, ['10.0.0.1', '10.0.0.2']);
    m.fake.on('sonos_group_join', () => false);
    m.status.applyStatus(status('c1', '10.0.0.1', { uuid: 'RINCON_ME' }));
    m.status.applyStatus(status('c2', '10.0.0.2', { uuid: '' }));
    m.zones.knownZones.list = [zone('Bar', '9', 'RINCON_B')];
    const joining = m.grouping.groupWith('c1', 'RINCON_B');
    expect(m.zones.isFollower('c1')).toBe(true);
    expect(m.zones.leaderName('c1')).toBe('Bar');
    await joining;
    expect(m.zones.isFollower('c1')).toBe(true);
    expect(m.fake.callsOf('sonos_group_join')[0]!.args).toEqual({ uuid: 'RINCON_ME', targetUuid: 'RINCON_B' });
    expect(m.toasts.toasts.map((t) => t.msg)).toEqual(['The zone did not accept that command.']);
    await m.grouping.groupWith('c2', 'RINCON_B');
    await m.grouping.groupWith('none', 'RINCON_B');
    expect(m.fake.callsOf('sonos_group_join')).toHaveLength(1);
  });

  test('leaveGroup changes nothing on screen; a rejection warns and toasts', async () => {
    seedCards(m, ['10.0.0.1']);
    m.status.applyStatus(status('c1', '10.0.0.1', { coordinatorUuid: 'RINCON_B' }));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    m.fake.on('sonos_leave_group', () => Promise.reject('gone'));
    await m.grouping.leaveGroup('c1');
    expect(m.zones.isFollower('c1')).toBe(true);
    expect(m.zones.leaderName('c1')).toBe('');
    expect(warn.mock.calls).toEqual([['leave group failed', 'gone']]);
    expect(m.toasts.toasts).toHaveLength(1);
  });
});

test('clearZones keeps names and takes, drops every status, and hands over a set without addresses', async () => {
  seedCards(m, ['10.0.0.1', '']);
  m.cards.cards[0]!.name = 'Desk';
  m.players.takes.set('c1', { item: item(), started: false });
  m.status.applyStatus(status('c1', '10.0.0.1'));
  m.discovery.clearZones();
  await flushPromises();
  expect(m.cards.cards.map((c) => [c.name, c.ip, c.zone])).toEqual([
    ['Desk', '', ''],
    ['Player 2', '', ''],
  ]);
  expect(m.players.zoneStatus.get('c1')).toBeUndefined();
  expect(m.players.takes.get('c1')).toBeDefined();
  expect(m.fake.callsOf('sonos_set_players')[0]!.args.players).toEqual([
    { id: 'c1', name: 'Desk', ip: '' },
    { id: 'c2', name: 'Player 2', ip: '' },
  ]);
});
