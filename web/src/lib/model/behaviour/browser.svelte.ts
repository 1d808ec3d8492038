// The My Sonos browser of one card: tabs, the list shown, an opened playlist, a search. Its rows never start audio:
// a click arms a take, opens a playlist or moves the armed playlist's start track. One instance per card view.
import type { BrowseItem, BrowseKind } from '../../bridge/types';
import { translate } from '../../i18n/locale/index.svelte';
import { browseMySonos, loadPlaylistTake, loadTake, setTakeTrack } from './actions';
import { formatDuration } from './format';
import { takes } from '../stores/players.svelte';

export type BrowseTab = 'favorites' | 'playlists' | 'search';

export interface OpenedPlaylist {
  id: string;
  name: string;
  container: BrowseItem;
}

export interface BrowserCard {
  id: string;
  ip: string;
}

export class CardBrowser {
  tab: BrowseTab = $state('favorites');
  items: BrowseItem[] = $state.raw([]);
  loading = $state(false);
  failed = $state(false);
  query = $state('');
  opened: OpenedPlaylist | undefined = $state.raw(undefined);
  /** The first read has been started (once in the instance's life). */
  firstReadDone = false;
  // Answers come back in any order; only the newest request of this card may set the list.
  #request = 0;
  readonly #card: () => BrowserCard;

  constructor(card: () => BrowserCard) {
    this.#card = card;
  }

  /** Reads the current tab's list. Resolves with the items it applied, or undefined when it applied nothing. */
  async browseCard(refresh = false): Promise<BrowseItem[] | undefined> {
    const { id, ip } = this.#card();
    if (ip === '') return undefined;
    this.loading = true;
    this.failed = false;
    let kind: BrowseKind = this.tab;
    let arg = '';
    if (this.tab === 'playlists' && this.opened) {
      kind = 'playlist';
      arg = this.opened.id;
    } else if (this.tab === 'search') {
      arg = this.query.trim();
      if (arg === '') {
        this.#supersede([]);
        // Nothing to search for: the reload only rebuilds the shared index.
        if (refresh) browseMySonos(id, 'favorites', '', true).catch(() => undefined);
        return undefined;
      }
    }
    const request = ++this.#request;
    let items: BrowseItem[] = [];
    let failed = false;
    try {
      const answer = await browseMySonos(id, kind, arg, refresh);
      items = Array.isArray(answer?.items) ? answer.items : [];
      failed = !answer?.ok;
    } catch (e) {
      console.warn('browse failed', e);
      failed = true;
    }
    if (request !== this.#request) return undefined;
    this.items = items;
    this.failed = failed;
    this.loading = false;
    return items;
  }

  /** Sets the list without asking, and makes every answer still out stale. */
  #supersede(items: BrowseItem[]): void {
    this.#request++;
    this.items = items;
    this.failed = false;
    this.loading = false;
  }

  /** The first time the card's zone answers, the current tab is read once. */
  firstRead(): void {
    if (this.firstReadDone) return;
    this.firstReadDone = true;
    void this.browseCard();
  }

  selectTab(tab: BrowseTab): void {
    this.tab = tab;
    this.opened = undefined;
    if (tab === 'search') this.#supersede([]);
    else void this.browseCard();
  }

  async openPlaylist(item: BrowseItem): Promise<void> {
    this.opened = { id: item.id, name: item.title, container: item };
    const items = await this.browseCard();
    // Back or another tab before the answer: nothing is armed.
    if (items === undefined || this.opened?.id !== item.id) return;
    loadPlaylistTake(this.#card().id, item, items);
  }

  leavePlaylist(): void {
    this.opened = undefined;
    void this.browseCard();
  }

  runSearch(): void {
    void this.browseCard();
  }

  reload(): void {
    void this.browseCard(true);
  }

  /** A container in the list of playlists: a click opens it. */
  opensRow(item: BrowseItem): boolean {
    return item.isContainer && this.tab === 'playlists' && this.opened === undefined;
  }

  /** The opened playlist is the card's take. */
  inArmedPlaylist(): boolean {
    const opened = this.opened;
    return opened !== undefined && takes.get(this.#card().id)?.item.uri === opened.container.uri;
  }

  isLoaded(item: BrowseItem, position: number): boolean {
    if (this.opensRow(item)) return false;
    const take = takes.get(this.#card().id);
    if (!take) return false;
    if (this.inArmedPlaylist()) return take.track?.index === position + 1;
    return take.item.uri === item.uri && take.item.id === item.id;
  }

  clickRow(item: BrowseItem, position: number): void {
    const id = this.#card().id;
    if (this.opensRow(item)) void this.openPlaylist(item);
    else if (this.inArmedPlaylist()) setTakeTrack(id, this.opened!.container.uri, position + 1, item);
    else loadTake(id, item);
  }

  rowTooltip(item: BrowseItem): string {
    const title = item.title;
    if (this.opensRow(item)) return translate('player.openItem', { title });
    if (this.inArmedPlaylist()) return translate('player.startAt', { title });
    return translate('player.loadItem', { title });
  }

  /** What the list area shows instead of rows, or undefined when it shows the rows. */
  statusLine(): { text: string; error: boolean } | undefined {
    if (this.loading) return { text: translate('player.loading'), error: false };
    if (this.failed) return { text: translate('player.browseError'), error: true };
    if (this.items.length > 0) return undefined;
    if (this.tab !== 'search') return { text: translate('player.noItems'), error: false };
    return { text: translate(this.query.trim() !== '' ? 'player.noMatch' : 'player.searchPrompt'), error: false };
  }
}

/** Artist, duration, and "Collection" for a container without artist, joined by " · ". */
export function describeRow(item: BrowseItem): string {
  const parts: string[] = [];
  if (item.artist !== '') parts.push(item.artist);
  const duration = formatDuration(item.durationMs);
  if (duration !== '') parts.push(duration);
  if (item.isContainer && item.artist === '') parts.push(translate('player.collection'));
  return parts.join(' · ');
}

/** Row keys: the id, else the uri; an empty or repeated key falls back to the position, so a keyed list never breaks. */
export function rowKeys(items: readonly BrowseItem[]): string[] {
  const seen = new Set<string>();
  return items.map((item, i) => {
    let key = item.id !== '' ? `i:${item.id}` : item.uri !== '' ? `u:${item.uri}` : '';
    if (key === '' || seen.has(key)) key = `p:${i}`;
    seen.add(key);
    return key;
  });
}
