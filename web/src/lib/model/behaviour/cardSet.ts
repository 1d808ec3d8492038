// Operations on the card set: the count, names, zone assignment, saving it, and handing it to zone control with
// sonos_set_players, which polls every card that has an address.
import { sonosSetPlayers } from '../../bridge/commands';
import type { PlayerCfg } from '../../bridge/types';
import {
  MAX_CARDS,
  cards,
  defaultCardName,
  findCard,
  forgetCard,
  newCard,
  resetCardState,
  savedCards,
} from '../stores/cards.svelte';
import { savePageSettings, settingsStatus } from '../stores/settings.svelte';
import { knownZones } from '../stores/zones.svelte';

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

export function saveCards(): void {
  if (settingsStatus.loadFailed) return;
  savePageSettings({ players: savedCards() });
}

export const playerConfigs = (): PlayerCfg[] => cards.map(({ id, name, ip }) => ({ id, name, ip }));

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
