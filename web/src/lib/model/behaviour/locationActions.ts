// Locations as the user keeps them: the card set on screen saved under a name, renamed, deleted, or loaded back in
// one step; the list written to the settings after each change. Ids stay with the positions on screen, never with a location.
import { MAX_CARDS, type Card, cards, defaultCardName, newCardId, resetCardState } from '../stores/cards.svelte';
import {
  DEFAULT_LOCATION_NAME,
  type SavedLocation,
  type SavedLocationCard,
  newLocationId,
  savedLocationForm,
  savedLocations,
} from '../stores/locations.svelte';
import { copyTake, dropVolumeLimiter, takes } from '../stores/players.svelte';
import { savePageSettings, settingsStatus } from '../stores/settings.svelte';
import { applyCards } from './cardSet';

export function saveLocations(): void {
  if (settingsStatus.loadFailed) return;
  savePageSettings({ locations: savedLocations.map(savedLocationForm) });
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
