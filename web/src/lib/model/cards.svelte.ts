// The card set: 1 to 99 cards in order, each pointed at one zone by address. A card's position plus one is its
// number for the remotes and the mixer. The set is saved under "players" with each card's take and handed to zone
// control with sonos_set_players, which polls every card that has an address.
import { onSonosStatus, sonosSetPlayers } from '../bridge/commands';
import type { PlayerCfg, PlayerStatusEvent } from '../bridge/types';
import { translate } from '../i18n/locale/index.svelte';
import { readPlayMode } from './actions';
import { readSavedLocations, savedLocations } from './locations.svelte';
import {
  type Take,
  connectedFlag,
  copyTake,
  dropVolumeLimiter,
  hasReading,
  heldLevel,
  lastCoordinator,
  lastLevel,
  missCount,
  playMode,
  readTake,
  remoteFavorites,
  startClock,
  takes,
  zoneStatus,
} from './players.svelte';
import { loadRemoteFavorites } from './remote';
import { saveSettingsPatch, settingsCacheCopy, settingsStatus } from './settings.svelte';
import { applyStatus } from './status';
import { showToast } from './toasts.svelte';
import { discoverZones, knownZones } from './zones.svelte';

export const MAX_CARDS = 99;
export const SETTINGS_FAILED_TOAST_MS = 12_000;

export interface Card {
  id: string;
  name: string;
  ip: string;
  zone: string;
}

export interface SavedCard extends Card {
  loaded?: Take;
}

export const cards: Card[] = $state([]);

export function findCard(id: string): Card | undefined {
  return cards.find((c) => c.id === id);
}

export function cardStatus(id: string): PlayerStatusEvent | undefined {
  return zoneStatus.get(id)?.s;
}

export function defaultCardName(position: number): string {
  return `Player ${position + 1}`;
}

/** A random version-4 UUID, lower case. Built on getRandomValues, which every context offers. */
export function newCardId(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function newCard(position: number): Card {
  return { id: newCardId(), name: defaultCardName(position), ip: '', zone: '' };
}

/** Drops a card's status-rule entries, and its status only when asked; the take and the limiter stay. */
export function resetCardState(id: string, dropStatus: boolean): void {
  lastCoordinator.delete(id);
  heldLevel.delete(id);
  missCount.delete(id);
  lastLevel.delete(id);
  hasReading.delete(id);
  connectedFlag.delete(id);
  if (dropStatus) zoneStatus.delete(id);
}

/** Everything kept for a card that is leaving the set; a level still waiting in its limiter is never sent. */
export function forgetCard(id: string): void {
  resetCardState(id, true);
  takes.delete(id);
  dropVolumeLimiter(id);
}

export function savedCards(): SavedCard[] {
  return cards.map(({ id, name, ip, zone }) => {
    const saved: SavedCard = { id, name, ip, zone };
    const take = takes.get(id);
    if (take) saved.loaded = copyTake(take);
    return saved;
  });
}

export function saveCards(): void {
  if (settingsStatus.loadFailed) return;
  saveSettingsPatch({ players: savedCards() });
}

// sonos_set_players calls run as parallel tasks on the host and may be applied out of order, which would leave zone
// control on an older set. So one call is out at a time, and only the newest set waiting behind it follows.
let setPlayersBusy = false;
let setPlayersNext: PlayerCfg[] | undefined;

function sendPlayers(players: PlayerCfg[]): void {
  if (setPlayersBusy) {
    setPlayersNext = players;
    return;
  }
  setPlayersBusy = true;
  sonosSetPlayers(players)
    .catch((e) => console.warn('applying players failed', e))
    .finally(() => {
      setPlayersBusy = false;
      const next = setPlayersNext;
      setPlayersNext = undefined;
      if (next) sendPlayers(next);
    });
}

const playerConfigs = (): PlayerCfg[] => cards.map(({ id, name, ip }) => ({ id, name, ip }));

/** Saves the set and hands it to zone control without waiting. */
export function applyCards(): void {
  saveCards();
  sendPlayers(playerConfigs());
}

export function setCardCount(n: number): void {
  const count = Math.min(MAX_CARDS, Math.max(1, Math.floor(Number.isFinite(n) ? n : 1)));
  while (cards.length > count) forgetCard(cards.pop()!.id);
  while (cards.length < count) cards.push(newCard(cards.length));
  applyCards();
}

export function renameCard(id: string, name: string): void {
  const card = findCard(id);
  if (!card) return;
  card.name = name;
  saveCards();
}

export function assignZone(id: string, ip: string): void {
  const position = cards.findIndex((c) => c.id === id);
  if (position < 0) return;
  const card = cards[position]!;
  const zone = knownZones.list.find((z) => z.ip === ip);
  const follows =
    card.name.trim() === '' || card.name === card.zone || card.name === defaultCardName(position);
  card.ip = ip;
  card.zone = zone ? zone.name : '';
  if (follows && card.zone !== '') card.name = card.zone;
  resetCardState(id, ip === '');
  applyCards();
}

export function useZoneNames(): void {
  cards.forEach((card, position) => {
    card.name = card.zone !== '' ? card.zone : defaultCardName(position);
  });
  saveCards();
}

export function autoAssignFirstCard(): void {
  const first = cards[0];
  const zone = knownZones.list[0];
  if (first && first.ip === '' && zone) assignZone(first.id, zone.ip);
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

/**
 * The card set from the saved "players" value: its first 99 elements, skipping those without an id. A repeated id
 * (a hand-edited file) gets a fresh one: two cards must never share their state or their place in a keyed list.
 */
export function readSavedCards(value: unknown): SavedCard[] {
  if (!Array.isArray(value)) return [];
  const read: SavedCard[] = [];
  const seen = new Set<string>();
  for (const el of value.slice(0, MAX_CARDS)) {
    if (!isObject(el) || typeof el.id !== 'string' || el.id === '') continue;
    const id = seen.has(el.id) ? newCardId() : el.id;
    seen.add(id);
    const card: SavedCard = {
      id,
      name: typeof el.name === 'string' ? el.name : defaultCardName(read.length),
      ip: typeof el.ip === 'string' ? el.ip : '',
      zone: typeof el.zone === 'string' ? el.zone : '',
    };
    const take = readTake(el.loaded);
    if (take) card.loaded = take;
    read.push(card);
  }
  return read;
}

/** Start-up step "players": restores play mode, cards, takes and locations and brings the zone side up. */
export async function initPlayers(): Promise<void> {
  const doc = settingsCacheCopy();
  Object.assign(playMode, readPlayMode(doc.playlist));
  for (const { loaded, ...card } of readSavedCards(doc.players)) {
    cards.push(card);
    if (loaded) takes.set(card.id, loaded);
  }
  savedLocations.push(...readSavedLocations(doc.locations));
  if (settingsStatus.loadFailed) {
    showToast(translate('config.settingsLoadFailed'), 'error', SETTINGS_FAILED_TOAST_MS);
    console.warn('settings did not load — the card set on screen is not being saved');
  }
  const isNew = cards.length === 0;
  if (isNew) cards.push(newCard(0));
  startClock();
  await onSonosStatus(applyStatus);
  await sonosSetPlayers(playerConfigs());
  if (isNew) saveCards();
  void loadRemoteFavorites();
  void discoverZones().then(() => {
    if (isNew) autoAssignFirstCard();
    if (remoteFavorites.items.length === 0) void loadRemoteFavorites();
  });
}
