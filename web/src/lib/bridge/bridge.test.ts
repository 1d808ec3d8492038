import { describe, expect, test, vi } from 'vitest';
import * as commands from './commands';
import {
  NOT_IN_SHELL,
  errorText,
  invokeCommand,
  makeDetachedTransport,
  makeShellTransport,
  setTransportForTests,
  type ShellBridge,
  type ShellEventRecord,
} from './transport';
import { FakeTransport } from '../../test/fakeTransport';
import type { BrowseItem } from './types';

const item: BrowseItem = {
  id: 'FV:2/7',
  title: 'Morning Show',
  artist: 'Studio A',
  album: '',
  upnpClass: 'object.item.audioItem',
  albumArtUri: '/getaa?x',
  uri: 'x-rincon-mp3radio://example/stream',
  durationMs: 0,
  metadata: '<DIDL-Lite/>',
  isContainer: false,
};

describe('command wrappers', () => {
  // Each wrapper called with the least it takes: the command name and the exact argument object sent.
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ['appVersion', () => commands.appVersion(), 'app_version', {}],
    ['machineSerial', () => commands.machineSerial(), 'machine_serial', {}],
    ['showMainWindow', () => commands.showMainWindow(), 'show_main_window', {}],
    ['probeUrl', () => commands.probeUrl('https://a.example/'), 'probe_url', { url: 'https://a.example/' }],
    ['openUrl', () => commands.openUrl('https://a.example/'), 'open_url', { url: 'https://a.example/' }],
    ['checkUpdate', () => commands.checkUpdate(), 'check_update', {}],
    ['runUpdate', () => commands.runUpdate('https://u/x.deb', 'ab'), 'run_update', { url: 'https://u/x.deb', sha256: 'ab' }],
    ['loadSettings', () => commands.loadSettings(), 'load_settings', {}],
    ['saveSettings', () => commands.saveSettings({ mode: 'light' }), 'save_settings', { settings: { mode: 'light' } }],
    ['sonosDiscover', () => commands.sonosDiscover(), 'sonos_discover', { deep: false }],
    ['sonosDiscover deep', () => commands.sonosDiscover(true), 'sonos_discover', { deep: true }],
    ['sonosAddZone', () => commands.sonosAddZone('10.0.0.5'), 'sonos_add_zone', { ip: '10.0.0.5' }],
    [
      'sonosSetPlayers',
      () => commands.sonosSetPlayers([{ id: 'c1', name: 'Hall', ip: '10.0.0.5', zone: 'Hall' } as never]),
      'sonos_set_players',
      { players: [{ id: 'c1', name: 'Hall', ip: '10.0.0.5' }] },
    ],
    ['sonosTransport', () => commands.sonosTransport('c1', 'pause'), 'sonos_transport', { id: 'c1', action: 'pause' }],
    ['sonosSetVolume', () => commands.sonosSetVolume('c1', 42), 'sonos_set_volume', { id: 'c1', volume: 42 }],
    ['sonosSetMute', () => commands.sonosSetMute('c1', true), 'sonos_set_mute', { id: 'c1', mute: true }],
    ['sonosSeek', () => commands.sonosSeek('c1', 61000), 'sonos_seek', { id: 'c1', positionMs: 61000 }],
    ['sonosLeaveGroup', () => commands.sonosLeaveGroup('c1'), 'sonos_leave_group', { id: 'c1' }],
    ['sonosGroupJoin', () => commands.sonosGroupJoin('RINCON_A', 'RINCON_B'), 'sonos_group_join', { uuid: 'RINCON_A', targetUuid: 'RINCON_B' }],
    ['sonosBrowse', () => commands.sonosBrowse('c1', 'favorites'), 'sonos_browse', { id: 'c1', kind: 'favorites', arg: '', refresh: false }],
    ['sonosBrowse search', () => commands.sonosBrowse('c1', 'search', 'jazz', true), 'sonos_browse', { id: 'c1', kind: 'search', arg: 'jazz', refresh: true }],
    [
      'sonosPlayItem',
      () => commands.sonosPlayItem('c1', item),
      'sonos_play_item',
      { id: 'c1', uri: item.uri, metadata: item.metadata, track: 0, mode: { automation: false, randomize: false } },
    ],
    ['sonosArtwork', () => commands.sonosArtwork('c1', '/getaa?x'), 'sonos_artwork', { id: 'c1', artKey: '/getaa?x' }],
    ['wsApiStatus', () => commands.wsApiStatus(), 'ws_api_status', {}],
    ['getUdpSettings', () => commands.getUdpSettings(), 'get_udp_settings', {}],
    ['setUdpSettings', () => commands.setUdpSettings({ port: 9257, enabled: true }), 'set_udp_settings', { settings: { port: 9257, enabled: true } }],
    ['getWsApiSettings', () => commands.getWsApiSettings(), 'get_ws_api_settings', {}],
    [
      'setWsApiSettings',
      () => commands.setWsApiSettings({ port: 9258, enabled: true, faderMaxPlus10Db: false, token: 't' }),
      'set_ws_api_settings',
      { settings: { port: 9258, enabled: true, faderMaxPlus10Db: false, token: 't' } },
    ],
    ['wsApiPush', () => commands.wsApiPush({ players: [] }), 'ws_api_push', { snapshot: { players: [] } }],
    ['sendFeedback', () => commands.sendFeedback({ displayName: 'A', fromEmail: '', subject: 's', htmlBody: '<p>x</p>', attachments: [] }), 'send_feedback', {
      payload: { displayName: 'A', fromEmail: '', subject: 's', htmlBody: '<p>x</p>', attachments: [] },
    }],
  ];

  test.each(cases)('%s', async (_name, run, cmd, args) => {
    const fake = new FakeTransport();
    setTransportForTests(fake);
    await run();
    expect(fake.calls).toEqual([{ cmd, args }]);
  });

  test('every one of the 28 commands has a wrapper', () => {
    const names = new Set(cases.map(([, , cmd]) => cmd));
    expect(names.size).toBe(28);
  });

  test('answers and rejections pass through unchanged', async () => {
    const fake = new FakeTransport()
      .on('sonos_discover', () => ({ zones: [] }))
      .on('open_url', () => Promise.reject('only http(s) URLs are allowed'));
    setTransportForTests(fake);
    await expect(commands.sonosDiscover()).resolves.toEqual({ zones: [] });
    await expect(commands.openUrl('ftp://x')).rejects.toBe('only http(s) URLs are allowed');
  });
});

/** A stand-in for what the shell injects: records invocations, keeps registered callbacks. */
function fakeShell(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const invoked: [string, Record<string, unknown> | undefined][] = [];
  const callbacks = new Map<number, (r: ShellEventRecord) => void>();
  let next = 7;
  const shell: ShellBridge = {
    isDesktop: true,
    invoke: async (cmd, args) => {
      invoked.push([cmd, args]);
      const answer = answers[cmd];
      return answer ? answer(args ?? {}) : null;
    },
    registerCallback: (cb) => {
      callbacks.set(next, cb);
      return next++;
    },
    unregisterCallback: (id) => void callbacks.delete(id),
  };
  const emit = (payload: unknown) => {
    for (const cb of callbacks.values()) cb({ event: 'udp-command', id: 3, payload: structuredClone(payload) });
  };
  return { shell, invoked, callbacks, emit };
}

describe('shell transport', () => {
  test('subscribes through the event plugin and hands the handler only the payload', async () => {
    const { shell, invoked, callbacks, emit } = fakeShell({ 'plugin:event|listen': () => 41 });
    const transport = makeShellTransport(shell);
    const seen: unknown[] = [];
    const unlisten = await transport.listen('udp-command', (payload) => {
      seen.push(payload);
      (payload as { player: number }).player = 99;
    });

    expect(invoked).toEqual([['plugin:event|listen', { event: 'udp-command', target: { kind: 'Any' }, handler: 7 }]]);
    emit({ action: 'play', player: 1 });
    emit({ action: 'stop', player: 2 });
    expect(seen).toEqual([
      { action: 'play', player: 99 },
      { action: 'stop', player: 99 },
    ]);

    await unlisten();
    expect(callbacks.size).toBe(0);
    expect(invoked[1]).toEqual(['plugin:event|unlisten', { event: 'udp-command', eventId: 41 }]);
    emit({ action: 'play', player: 3 });
    expect(seen).toHaveLength(2);
  });

  test('a refused subscription rejects with the shell text and leaves no callback behind', async () => {
    const { shell, callbacks } = fakeShell({
      'plugin:event|listen': () => Promise.reject('Command plugin:event|listen not allowed by ACL'),
    });
    await expect(makeShellTransport(shell).listen('ws-api:set', () => undefined)).rejects.toBe(
      'Command plugin:event|listen not allowed by ACL',
    );
    expect(callbacks.size).toBe(0);
  });

  test('outside the shell every call fails with one fixed text', async () => {
    const detached = makeDetachedTransport();
    expect(detached.isDesktop).toBe(false);
    await expect(detached.invoke('app_version', {})).rejects.toBe(NOT_IN_SHELL);
    await expect(detached.listen('udp-command', vi.fn())).rejects.toBe(NOT_IN_SHELL);
  });

  test('invokeCommand uses the transport chosen last', async () => {
    const fake = new FakeTransport().on('app_version', () => '35.0924');
    setTransportForTests(fake);
    await expect(invokeCommand('app_version', {})).resolves.toBe('35.0924');
  });

  test.each([
    [new Error('boom'), 'boom'],
    ['invalid args `volume` for command `sonos_set_volume`: expected i32', 'invalid args `volume` for command `sonos_set_volume`: expected i32'],
    [404, '404'],
  ])('errorText(%s)', (rejection, text) => {
    expect(errorText(rejection)).toBe(text);
  });
});
