import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { ZoneInfo } from '../../bridge/types';
import { deferred, flushPromises } from '../../../test/fakeTransport';
import { type Model, freshModel, seedCards, useModelClock } from '../../../test/playerModel';

let m: Model;
let dlg: typeof import('./configDialog.svelte');

beforeEach(async () => {
  useModelClock();
  m = await freshModel();
  // Same module registry as the fresh model, so both share its stores.
  dlg = await import('./configDialog.svelte');
});
afterEach(() => {
  vi.useRealTimers();
});

const zone = (name: string, ip: string): ZoneInfo => ({ name, ip, uuid: `RINCON_${name}`, coordinator: `RINCON_${name}` });
const toastsShown = () => m.toasts.toasts.map((t) => [t.msg, t.kind]);
const locationNames = () => m.locations.savedLocations.map((l) => l.name);

describe('number fields', () => {
  test.each([
    ['12', 12],
    [' 7 ', 7],
    ['1', 1],
    ['99', 99],
    ['0', undefined],
    ['100', undefined],
    ['2.5', undefined],
    ['-3', undefined],
    ['', undefined],
    ['  ', undefined],
    ['abc', undefined],
  ])('card count %j reads as %j', (text, expected) => {
    expect(dlg.parseCardCount(text)).toBe(expected);
  });

  test.each([
    ['9300', 9300],
    ['1', 1],
    ['65535', 65535],
    ['0', undefined],
    ['65536', undefined],
    ['80.5', undefined],
    ['', undefined],
  ])('port %j reads as %j', (text, expected) => {
    expect(dlg.parsePort(text)).toBe(expected);
  });
});

describe('restoreBlankName', () => {
  test('a blank name takes the zone name, or the default name without a zone; a typed name stays', async () => {
    seedCards(m, ['10.0.0.1', '', '10.0.0.3']);
    const [a, b, c] = m.cards.cards;
    a!.name = '   ';
    b!.name = '';
    c!.name = 'Desk';
    for (const card of m.cards.cards) dlg.restoreBlankName(card.id);
    expect(m.cards.cards.map((x) => x.name)).toEqual(['Zone 1', 'Player 2', 'Desk']);
    await flushPromises();
    // Saved like any rename, without handing the set to zone control again.
    expect(m.fake.callsOf('save_settings').length).toBeGreaterThan(0);
    expect(m.fake.callsOf('sonos_set_players')).toEqual([]);
  });
});

describe('LocationNaming', () => {
  test('a new name is saved trimmed; a blank one makes nothing; the naming ends either way', () => {
    seedCards(m, ['10.0.0.1']);
    const naming = new dlg.LocationNaming();
    naming.startNew();
    expect(naming.namingNew).toBe(true);
    naming.name = '   ';
    naming.commit();
    expect(locationNames()).toEqual([]);
    expect(naming.editing).toBeUndefined();

    naming.startNew();
    naming.name = '  Hall  ';
    naming.commit();
    expect(locationNames()).toEqual(['Hall']);
    expect([naming.editing, naming.name]).toEqual([undefined, '']);
  });

  test('renaming starts from the old name; a blank rename keeps it', () => {
    seedCards(m, ['10.0.0.1']);
    const hall = m.locationActions.saveLocation('Hall');
    const naming = new dlg.LocationNaming();
    naming.startRename(hall.id);
    expect([naming.isRenaming(hall.id), naming.name]).toEqual([true, 'Hall']);
    naming.name = ' Foyer ';
    naming.commit();
    naming.startRename(hall.id);
    naming.name = '';
    naming.commit();
    expect(locationNames()).toEqual(['Foyer']);
    naming.startRename('loc-gone');
    expect(naming.editing).toBeUndefined();
  });

  test('a cancel empties the name, so the commit of the field leaving afterwards does nothing', async () => {
    seedCards(m, ['10.0.0.1']);
    const hall = m.locationActions.saveLocation('Hall');
    await flushPromises();
    const saves = m.fake.callsOf('save_settings').length;
    const naming = new dlg.LocationNaming();
    for (const start of [() => naming.startNew(), () => naming.startRename(hall.id)]) {
      start();
      naming.name = 'Typed';
      naming.cancel();
      naming.commit();
    }
    await flushPromises();
    expect(locationNames()).toEqual(['Hall']);
    expect(m.fake.callsOf('save_settings')).toHaveLength(saves);
  });

  test('a location whose id reads "new" is renamed, not saved as a new one', () => {
    seedCards(m, ['10.0.0.1']);
    m.locations.savedLocations.push(...m.locations.readSavedLocations([{ id: 'new', name: 'Odd', players: [] }]));
    const naming = new dlg.LocationNaming();
    naming.startRename('new');
    expect(naming.namingNew).toBe(false);
    naming.name = 'Fixed';
    naming.commit();
    expect(locationNames()).toEqual(['Fixed']);
  });
});

describe('ManualZoneForm', () => {
  test('an address that is not a dotted quad is refused under the field, without a request', async () => {
    const form = new dlg.ManualZoneForm();
    for (const text of ['1.2.3', '256.1.1.1', 'studio', '']) {
      form.ip = text;
      await form.add();
      expect(form.error).toBe('Enter an address like 192.168.1.50.');
      expect(form.ip).toBe(text);
    }
    expect(m.fake.callsOf('sonos_add_zone')).toEqual([]);
    expect(m.toasts.toasts).toEqual([]);
  });

  test('no answer: the error names the trimmed address and the field keeps the text', async () => {
    const form = new dlg.ManualZoneForm();
    form.error = 'old';
    m.fake.on('sonos_add_zone', () => ({ zones: [] }));
    form.ip = ' 10.0.0.9 ';
    await form.add();
    expect(m.fake.callsOf('sonos_add_zone')[0]!.args).toEqual({ ip: '10.0.0.9' });
    expect([form.error, form.ip, form.busy]).toEqual(['No Sonos zone answered at 10.0.0.9.', ' 10.0.0.9 ', false]);
    expect(m.toasts.toasts).toEqual([]);
  });

  test('a rejected request counts as no answer and still ends the busy state', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const form = new dlg.ManualZoneForm();
    m.fake.on('sonos_add_zone', () => Promise.reject('timed out'));
    form.ip = '10.0.0.9';
    await form.add();
    expect([form.error, form.busy]).toEqual(['No Sonos zone answered at 10.0.0.9.', false]);
  });

  test('zones found: busy while asking, then the field empties and a toast gives the count of known zones', async () => {
    const answer = deferred<unknown>();
    m.fake.on('sonos_add_zone', () => answer.promise);
    const form = new dlg.ManualZoneForm();
    form.ip = '10.0.0.9';
    form.error = 'stale';
    const adding = form.add();
    expect([form.busy, form.error, form.canAdd]).toEqual([true, '', false]);
    await form.add(); // Enter pressed again while waiting
    expect(m.fake.callsOf('sonos_add_zone')).toHaveLength(1);
    answer.resolve({ zones: [zone('Hall', '10.0.0.9'), zone('Bar', '10.0.0.8'), zone('Foyer', '10.0.0.7')] });
    await adding;
    expect([form.busy, form.ip, form.error]).toEqual([false, '', '']);
    expect(toastsShown()).toEqual([['3 zone(s) now known.', 'info']]);
    expect(m.zones.knownZones.list).toHaveLength(3);
  });
});

describe('onDialogOpened', () => {
  test('a quick search only while none has run yet; the remote settings are read once', async () => {
    const remote = new dlg.RemoteSettings();
    const search = deferred<unknown>();
    m.fake
      .on('sonos_discover', () => search.promise)
      .on('get_udp_settings', () => ({ port: 9257, enabled: true }))
      .on('get_ws_api_settings', () => ({ port: 9258, enabled: false, faderMaxPlus10Db: false, token: '' }));
    dlg.onDialogOpened(remote);
    dlg.onDialogOpened(remote); // running
    expect(m.fake.callsOf('sonos_discover').map((c) => c.args)).toEqual([{ deep: false }]);
    search.resolve({ zones: [] });
    await flushPromises();
    dlg.onDialogOpened(remote); // done
    expect(m.fake.callsOf('sonos_discover')).toHaveLength(1);
    expect(m.fake.callsOf('get_udp_settings')).toHaveLength(1);
    expect(m.fake.callsOf('get_ws_api_settings')).toHaveLength(1);
  });
});

describe('RemoteSettings', () => {
  const stored = () =>
    m.fake
      .on('get_udp_settings', () => ({ port: 7000, enabled: false }))
      .on('get_ws_api_settings', () => ({ port: 7001, enabled: true, faderMaxPlus10Db: true, token: 'sesame' }))
      .on('ws_api_status', () => ({ running: false, error: 'WebSocket API port 7001: Address already in use' }));

  const shown = (r: InstanceType<typeof dlg.RemoteSettings>) => ({
    udp: [r.udpPort, r.udpEnabled],
    api: [r.apiPort, r.apiEnabled, r.apiPlus10, r.apiToken],
    state: r.apiState,
    error: r.shownApiError,
  });

  test('the first reading takes both records and then the status (a failed start shows its error)', async () => {
    stored();
    const r = new dlg.RemoteSettings();
    await r.load();
    expect(shown(r)).toEqual({
      udp: [7000, false],
      api: [7001, true, true, 'sesame'],
      state: 'error',
      error: 'WebSocket API port 7001: Address already in use',
    });
    expect(m.fake.calls.map((c) => c.cmd)).toEqual(['get_udp_settings', 'get_ws_api_settings', 'ws_api_status']);
  });

  test.each([
    ['the UDP read refused', 'get_udp_settings', () => Promise.reject('read failed')],
    ['the control-API read refused', 'get_ws_api_settings', () => Promise.reject('read failed')],
    ['an answer of the wrong shape', 'get_ws_api_settings', () => ({ port: '9258' })],
  ])('%s: nothing is taken, a warning is written, and the read is not repeated', async (_, cmd, answer) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    stored().on(cmd, answer);
    const r = new dlg.RemoteSettings();
    await r.load();
    await r.load();
    expect(shown(r)).toEqual({ udp: [9257, true], api: [9258, false, false, ''], state: 'disabled', error: '' });
    expect(r.loaded).toBe(true);
    expect(warn).toHaveBeenCalledWith('remote-control settings failed to load', expect.anything());
    expect(m.fake.calls.map((c) => c.cmd)).toEqual(['get_udp_settings', 'get_ws_api_settings']);
  });

  test.each([
    { enabled: false, running: true, state: 'disabled' },
    { enabled: true, running: true, state: 'running' },
    { enabled: true, running: false, state: 'error' },
  ])('apiState with the API $enabled and running $running is $state', ({ enabled, running, state }) => {
    const r = new dlg.RemoteSettings();
    r.apiEnabled = enabled;
    r.apiRunning = running;
    r.apiError = 'boom';
    expect(r.apiState).toBe(state);
    expect(r.shownApiError).toBe(state === 'error' ? 'boom' : '');
  });

  test('the no-token warning needs the reading, the switch on and no token', () => {
    const r = new dlg.RemoteSettings();
    r.apiEnabled = true;
    expect(r.showNoTokenWarning).toBe(false);
    r.loaded = true;
    expect(r.showNoTokenWarning).toBe(true);
    r.apiToken = 'x';
    expect(r.showNoTokenWarning).toBe(false);
  });

  test('an invalid port gives the toast and sends nothing; a valid one sends the whole record', async () => {
    const r = new dlg.RemoteSettings();
    for (const text of ['0', '65536', '80.5', '']) {
      expect(r.changeUdpPort(text)).toBe(false);
      expect(r.changeApiPort(text)).toBe(false);
    }
    expect([r.udpPort, r.apiPort]).toEqual([9257, 9258]);
    expect(m.toasts.toasts).toHaveLength(8);
    expect(new Set(toastsShown().map(([msg, kind]) => `${kind}: ${msg}`))).toEqual(
      new Set(['error: Port must be between 1 and 65535.']),
    );
    vi.advanceTimersByTime(3500);
    expect(m.toasts.toasts).toEqual([]);
    expect(m.fake.calls).toEqual([]);

    expect(r.changeUdpPort('9300')).toBe(true);
    r.apiToken = 'k';
    expect(r.changeApiPort('9400')).toBe(true);
    await flushPromises();
    expect(m.fake.callsOf('set_udp_settings')[0]!.args).toEqual({ settings: { port: 9300, enabled: true } });
    expect(m.fake.callsOf('set_ws_api_settings')[0]!.args).toEqual({
      settings: { port: 9400, enabled: false, faderMaxPlus10Db: false, token: 'k' },
    });
  });

  test('switches and the token each send their server whole; the token is kept trimmed', async () => {
    const r = new dlg.RemoteSettings();
    r.setUdpEnabled(false);
    r.setApiEnabled(true);
    r.setApiPlus10(true);
    expect(r.changeToken('  abc  ')).toBe('abc');
    await flushPromises();
    expect(m.fake.callsOf('set_udp_settings').map((c) => c.args.settings)).toEqual([{ port: 9257, enabled: false }]);
    expect(m.fake.callsOf('set_ws_api_settings').map((c) => c.args.settings)).toEqual([
      { port: 9258, enabled: true, faderMaxPlus10Db: false, token: '' },
      { port: 9258, enabled: true, faderMaxPlus10Db: true, token: '' },
      { port: 9258, enabled: true, faderMaxPlus10Db: true, token: 'abc' },
    ]);
    expect(r.apiToken).toBe('abc');
  });

  test('a refused change shows its text for 8 s and keeps the values; the status is read after the answer', async () => {
    const change = deferred<unknown>();
    m.fake
      .on('set_ws_api_settings', () => change.promise)
      .on('set_udp_settings', () => Promise.reject(new Error('UDP port 80: Permission denied')))
      .on('ws_api_status', () => ({ running: false, error: 'WebSocket API port 80: Permission denied' }));
    const r = new dlg.RemoteSettings();
    r.changeUdpPort('80');
    r.apiEnabled = true;
    const saving = r.saveApi();
    await flushPromises();
    expect(m.fake.callsOf('ws_api_status')).toEqual([]);
    change.reject('WebSocket API port 80: Permission denied');
    await saving;
    expect(toastsShown()).toEqual([
      ['UDP port 80: Permission denied', 'error'],
      ['WebSocket API port 80: Permission denied', 'error'],
    ]);
    expect(r.udpPort).toBe(80);
    expect([r.apiState, r.shownApiError]).toEqual(['error', 'WebSocket API port 80: Permission denied']);
    vi.advanceTimersByTime(7999);
    expect(m.toasts.toasts).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(m.toasts.toasts).toEqual([]);
  });

  test('a refused status read keeps the last one', async () => {
    const r = new dlg.RemoteSettings();
    r.apiEnabled = true;
    m.fake.on('ws_api_status', () => ({ running: true, error: '' }));
    await r.refreshApiStatus();
    m.fake.on('ws_api_status', () => Promise.reject('gone'));
    await r.refreshApiStatus();
    expect(r.apiState).toBe('running');
  });
});
