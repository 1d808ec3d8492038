// Locations: a whole card set saved under a name (count, and per position the name, zone and take), loaded back in
// one step. Ids stay with the positions on screen, never with a location.
import { MAX_CARDS, type Card, applyCards, cards, defaultCardName, newCardId, resetCardState } from './cards.svelte';
import { type Take, copyTake, dropVolumeLimiter, readTake, takes } from './players.svelte';
import { saveSettingsPatch, settingsStatus } from './settings.svelte';

export interface SavedLocationCard {
  name: string;
  ip: string;
  zone: string;
  loaded?: Take;
}

export interface SavedLocation {
  id: string;
  name: string;
  players: SavedLocationCard[];
}

export const DEFAULT_LOCATION_NAME = 'Location';

export const savedLocations: SavedLocation[] = $state([]);

/** "loc-", the moment in base 36, "-", and up to five random base-36 characters. */
export function newLocationId(): string {
  return `loc-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 7)}`;
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

function readLocationCard(el: unknown): SavedLocationCard {
  if (!isObject(el)) return { name: '', ip: '', zone: '' };
  const card: SavedLocationCard = { name: text(el.name), ip: text(el.ip), zone: text(el.zone) };
  const take = readTake(el.loaded);
  if (take) card.loaded = take;
  return card;
}

/**
 * The saved "locations" value, tolerant of hand edits. A repeated id gets a fresh one, so that two locations never
 * share an identity in the lists that show them.
 */
export function readSavedLocations(value: unknown): SavedLocation[] {
  if (!Array.isArray(value)) return [];
  const read: SavedLocation[] = [];
  const seen = new Set<string>();
  for (const el of value) {
    if (!isObject(el) || typeof el.id !== 'string' || el.id === '' || !Array.isArray(el.players)) continue;
    let id = el.id;
    while (seen.has(id)) id = newLocationId();
    seen.add(id);
    const name = typeof el.name === 'string' && el.name.trim() !== '' ? el.name : DEFAULT_LOCATION_NAME;
    read.push({ id, name, players: el.players.slice(0, MAX_CARDS).map(readLocationCard) });
  }
  return read;
}

function savedForm(location: SavedLocation): SavedLocation {
  return {
    id: location.id,
    name: location.name,
    players: location.players.map(({ name, ip, zone, loaded }) => {
      const card: SavedLocationCard = { name, ip, zone };
      if (loaded) card.loaded = copyTake(loaded);
      return card;
    }),
  };
}

export function saveLocations(): void {
  if (settingsStatus.loadFailed) return;
  saveSettingsPatch({ locations: savedLocations.map(savedForm) });
}

export function saveLocation(name: string): SavedLocation {
  const trimmed = name.trim();
  const location: SavedLocation = {
    id: newLocationId(),
    name: trimmed === '' ? DEFAULT_LOCATION_NAME : trimmed,
    players: cards.map(({ id, name: cardName, ip, zone }) => {
      const card: SavedLocationCard = { name: cardName, ip, zone };
      const take = takes.get(id);
      if (take) card.loaded = copyTake(take);
      return card;
    }),
  };
  savedLocations.push(location);
  saveLocations();
  return location;
}

/** Whether the location is the card set on screen as far as zones go: same count, same address at every place. */
export function locationMatches(location: SavedLocation): boolean {
  return (
    location.players.length === cards.length && location.players.every((card, i) => card.ip === cards[i]!.ip)
  );
}

export function activeLocation(): SavedLocation | undefined {
  return savedLocations.find(locationMatches);
}

export function renameLocation(id: string, name: string): void {
  const location = savedLocations.find((l) => l.id === id);
  if (!location) return;
  const trimmed = name.trim();
  if (trimmed !== '') location.name = trimmed;
  saveLocations();
}

export function deleteLocation(id: string): void {
  const at = savedLocations.findIndex((l) => l.id === id);
  if (at < 0) return;
  savedLocations.splice(at, 1);
  saveLocations();
}

export function loadLocation(id: string): void {
  const location = savedLocations.find((l) => l.id === id);
  if (!location) return;
  for (const card of cards) {
    resetCardState(card.id, true);
    takes.delete(card.id);
  }
  // Only a hand-edited file holds an empty location: it loads as one card without a zone.
  const source: SavedLocationCard[] =
    location.players.length > 0 ? location.players.slice(0, MAX_CARDS) : [{ name: defaultCardName(0), ip: '', zone: '' }];
  const next: Card[] = source.map((saved, i) => {
    const onScreen = cards[i];
    // A level still waiting for a card that now points elsewhere must not reach the new zone.
    if (onScreen && onScreen.ip !== saved.ip) dropVolumeLimiter(onScreen.id);
    return { id: onScreen?.id ?? newCardId(), name: saved.name, ip: saved.ip, zone: saved.zone };
  });
  for (const dropped of cards.slice(next.length)) dropVolumeLimiter(dropped.id);
  cards.splice(0, cards.length, ...next);
  source.forEach((saved, i) => {
    if (saved.loaded) takes.set(next[i]!.id, copyTake(saved.loaded));
  });
  applyCards();
}
