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
  const [players, cards, status, actions, remote, snapshot, zones, locations, artwork, settings, toasts, browser, effects] =
    await Promise.all([
      import('../lib/model/players.svelte'),
      import('../lib/model/cards.svelte'),
      import('../lib/model/status'),
      import('../lib/model/actions'),
      import('../lib/model/remote'),
      import('../lib/model/snapshot'),
      import('../lib/model/zones.svelte'),
      import('../lib/model/locations.svelte'),
      import('../lib/model/artwork'),
      import('../lib/model/settings.svelte'),
      import('../lib/model/toasts.svelte'),
      import('../lib/model/browser.svelte'),
      import('./effectRoot.svelte'),
    ]);
  return { fake, players, cards, status, actions, remote, snapshot, zones, locations, artwork, settings, toasts, browser, effects };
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
