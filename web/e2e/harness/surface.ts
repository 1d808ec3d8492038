// A scripted household for the surface tests: saved cards, zones, My Sonos content, and statuses sent as the host's
// poll threads would send them.
import type { Page } from 'playwright-core';
import type { BrowseItem, PlayerStatusEvent, ZoneInfo } from '../../src/lib/bridge/types';
import type { FakeBackend } from './test-bridge';

export interface SavedCardSeed {
  id: string;
  name: string;
  ip: string;
  zone: string;
  loaded?: { item: BrowseItem; started: boolean; track?: { index: number; item: BrowseItem } };
}

export interface Household {
  cards?: SavedCardSeed[];
  zones?: ZoneInfo[];
  favourites?: BrowseItem[];
  playlists?: BrowseItem[];
  /** Playlist id -> its tracks. */
  tracks?: Record<string, BrowseItem[]>;
  locations?: unknown[];
  mixerOpen?: boolean;
}

export { item } from '../../src/test/browseItem';

export const zone = (name: string, ip: string, uuid = `RINCON_${name.toUpperCase()}`, coordinator = uuid): ZoneInfo => ({
  name,
  ip,
  uuid,
  coordinator,
});

/** Answers the zone commands from the household; commands that act on a zone are accepted. */
export function household(h: Household): (b: FakeBackend) => void {
  return (b) => {
    b.on('load_settings', () => ({ players: h.cards, locations: h.locations, mixerOpen: h.mixerOpen ?? false }))
      .on('sonos_discover', () => ({ zones: h.zones ?? [] }))
      .on('sonos_transport', () => true)
      .on('sonos_set_volume', () => true)
      .on('sonos_set_mute', () => true)
      .on('sonos_seek', () => true)
      .on('sonos_play_item', () => true)
      .on('sonos_leave_group', () => true)
      .on('sonos_group_join', () => true)
      .on('sonos_browse', ({ kind, arg }) => {
        if (kind === 'favorites') return { ok: true, items: h.favourites ?? [] };
        if (kind === 'playlists') return { ok: true, items: h.playlists ?? [] };
        if (kind === 'playlist') return { ok: true, items: h.tracks?.[String(arg)] ?? [] };
        if (kind === 'search') {
          const q = String(arg).toLowerCase();
          const all = [...(h.favourites ?? []), ...(h.playlists ?? [])];
          return { ok: true, items: all.filter((i) => i.title.toLowerCase().includes(q)) };
        }
        return { ok: false, items: [] };
      });
  };
}

export function status(card: SavedCardSeed, over: Partial<PlayerStatusEvent> = {}): PlayerStatusEvent {
  return {
    id: card.id,
    ip: card.ip,
    online: true,
    state: 'STOPPED',
    title: '',
    artist: '',
    album: '',
    durationMs: 0,
    positionMs: 0,
    volume: 30,
    muted: false,
    artKey: '',
    coordinatorUuid: '',
    uuid: `RINCON_${card.zone.toUpperCase()}`,
    ...over,
  };
}

export const offlineStatus = (card: SavedCardSeed): PlayerStatusEvent =>
  status(card, { online: false, state: '', volume: -1, uuid: '' });

export function sendStatus(b: FakeBackend, s: PlayerStatusEvent): Promise<void> {
  return b.emit('sonos://status', s);
}

export const cardLocator = (page: Page, id: string) => page.locator(`#px-card-${id}`);

/** The arguments of every call of a command since the last reset. */
export const argsOf = (b: FakeBackend, cmd: string) => b.callsOf(cmd).map((c) => c.args);
