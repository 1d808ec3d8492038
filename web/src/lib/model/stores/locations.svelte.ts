// Locations: a whole card set saved under a name (count, and per position the name, zone and take). Saving one,
// renaming, deleting and loading one, and writing the list to the settings live in behaviour/locationActions.ts.
import { canonicalAddress } from './address';
import { MAX_CARDS, cards } from './cards.svelte';
import { type Take, copyTake, readTake } from './players.svelte';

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
  const card: SavedLocationCard = { name: text(el.name), ip: canonicalAddress(text(el.ip)), zone: text(el.zone) };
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

/** A location as it is saved: a copy, each take copied too. */
export function savedLocationForm(location: SavedLocation): SavedLocation {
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

/** Whether the location is the card set on screen as far as zones go: same count, same address at every place. */
export function locationMatches(location: SavedLocation): boolean {
  return (
    location.players.length === cards.length && location.players.every((card, i) => card.ip === cards[i]!.ip)
  );
}

export function activeLocation(): SavedLocation | undefined {
  return savedLocations.find(locationMatches);
}
