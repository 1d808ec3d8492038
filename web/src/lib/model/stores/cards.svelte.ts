// The card set: 1 to 99 cards in order, each pointed at one zone by address. A card's position plus one is its
// number for the remotes and the mixer. The set is saved under "players" with each card's take; the operations that
// change it, save it and hand it to zone control live in behaviour/cardSet.ts.
import type { PlayerStatusEvent } from '../../bridge/types';
import { canonicalAddress } from './address';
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
  readTake,
  takes,
  zoneStatus,
} from './players.svelte';

export const MAX_CARDS = 99;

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

// Card id → the position it last stood at. Every status looks its card up, and a walk of the set costs a proxy read
// per card; the remembered position is checked against the set on each use, so whatever changed the set (added,
// removed, moved or replaced cards) the answer is the walk's, which rebuilds the index when the position is stale.
const positionOf = new Map<string, number>();

export function findCard(id: string): Card | undefined {
  const at = positionOf.get(id);
  if (at !== undefined && at < cards.length) {
    const card = cards[at]!;
    if (card.id === id) return card;
  }
  positionOf.clear();
  let found: Card | undefined;
  cards.forEach((card, position) => {
    if (positionOf.has(card.id)) return;
    positionOf.set(card.id, position);
    if (card.id === id) found = card;
  });
  return found;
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
      ip: typeof el.ip === 'string' ? canonicalAddress(el.ip) : '',
      zone: typeof el.zone === 'string' ? el.zone : '',
    };
    const take = readTake(el.loaded);
    if (take) card.loaded = take;
    read.push(card);
  }
  return read;
}

