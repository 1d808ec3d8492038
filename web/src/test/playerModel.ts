// Fresh copies of the player model for one test, wired to a fake transport, and small record builders.
import { vi } from 'vitest';
import type { PlayerStatusEvent } from '../lib/bridge/types';
import { FakeTransport } from './fakeTransport';

// Each test imports fresh model modules; on a busy machine the first compile alone can outlast the default hook time.
vi.setConfig({ hookTimeout: 60_000, testTimeout: 60_000 });

/** Fake timers that also drive performance.now(), the model's monotonic clock. */
export function useModelClock(): void {
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance', 'Date'],
  });
}

export async function freshModel(fake: FakeTransport = new FakeTransport()) {
  vi.resetModules();
  (await import('../lib/bridge/transport')).setTransportForTests(fake);
  const [
    players,
    cards,
    zones,
    locations,
    settings,
    toasts,
    status,
    actions,
    cardSet,
    discovery,
    grouping,
    locationActions,
    remote,
    snapshot,
    artwork,
    browser,
    init,
    settingsLoad,
    effects,
  ] = await Promise.all([
    import('../lib/model/stores/players.svelte'),
    import('../lib/model/stores/cards.svelte'),
    import('../lib/model/stores/zones.svelte'),
    import('../lib/model/stores/locations.svelte'),
    import('../lib/model/stores/settings.svelte'),
    import('../lib/model/stores/toasts.svelte'),
    import('../lib/model/behaviour/status'),
    import('../lib/model/behaviour/actions'),
    import('../lib/model/behaviour/cardSet'),
    import('../lib/model/behaviour/discovery'),
    import('../lib/model/behaviour/grouping'),
    import('../lib/model/behaviour/locationActions'),
    import('../lib/model/behaviour/remote'),
    import('../lib/model/behaviour/snapshot.svelte'),
    import('../lib/model/behaviour/artwork'),
    import('../lib/model/behaviour/browser.svelte'),
    import('../lib/model/wiring/initPlayers'),
    import('../lib/model/wiring/settingsLoad'),
    import('./effectRoot.svelte'),
  ]);
  return {
    fake,
    players,
    cards,
    zones,
    locations,
    settings,
    toasts,
    status,
    actions,
    cardSet,
    discovery,
    grouping,
    locationActions,
    remote,
    snapshot,
    artwork,
    browser,
    init,
    settingsLoad,
    effects,
  };
}

export type Model = Awaited<ReturnType<typeof freshModel>>;

export { item } from './browseItem';

export function status(id: string, ip: string, over: Partial<PlayerStatusEvent> = {}): PlayerStatusEvent {
  return {
    id,
    ip,
    online: true,
    state: 'PLAYING',
    title: 'Song',
    artist: 'Band',
    album: 'Record',
    durationMs: 200_000,
    positionMs: 10_000,
    volume: 30,
    muted: false,
    artKey: '',
    coordinatorUuid: '',
    uuid: 'RINCON_A',
    ...over,
  };
}

export const offline = (id: string, ip: string): PlayerStatusEvent =>
  status(id, ip, {
    online: false,
    state: '',
    title: '',
    artist: '',
    album: '',
    durationMs: 0,
    positionMs: 0,
    volume: -1,
    uuid: '',
  });

/** Puts cards on screen directly (ids c1, c2, ...), as a restored set would be. */
export function seedCards(model: Model, ips: string[]): string[] {
  model.cards.cards.push(
    ...ips.map((ip, i) => ({ id: `c${i + 1}`, name: `Player ${i + 1}`, ip, zone: ip === '' ? '' : `Zone ${i + 1}` })),
  );
  return ips.map((_, i) => `c${i + 1}`);
}
