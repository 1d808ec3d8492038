// Remote commands: the UDP remote's PLAY/STOP and the control API's writes, carried out on the card at that number
// with the same actions a click uses, and the favourites list that gives the control API's "sel" its numbers.
import type { UdpCommand, WsApiSet } from '../../bridge/types';
import { browseMySonos, pressPlay, sendTransport, setCardVolume, loadTake } from './actions';
import { type Card, cards } from '../stores/cards.svelte';
import { hasReading, remoteFavorites } from '../stores/players.svelte';
import { buildSnapshot, pushSnapshot } from './snapshot.svelte';

/** The card at position n - 1, counted at the moment of the call. */
export function cardByNumber(n: unknown): Card | undefined {
  if (typeof n !== 'number' || !Number.isInteger(n) || n < 1 || n > cards.length) return undefined;
  return cards[n - 1];
}

export function handleUdpCommand({ action, player }: UdpCommand): void {
  const card = cardByNumber(player);
  if (!card) {
    console.warn(`udp: no card ${player} — ignoring ${action}`);
    return;
  }
  if (action === 'play') void pressPlay(card.id);
  else if (action === 'stop') void sendTransport(card.id, 'stop');
}

export function handleWsApiSet({ player, key, value }: WsApiSet): void {
  const card = cardByNumber(player);
  if (!card) {
    console.warn(`ws-api: no card ${player} — ignoring set ${key}`);
    return;
  }
  if (key === 'on') {
    if (value === true) void pressPlay(card.id);
    else void sendTransport(card.id, 'stop');
  } else if (key === 'volume') {
    if (typeof value !== 'number') return;
    if (!hasReading.has(card.id)) {
      console.warn(
        `ws-api: card ${player} has no reading from its zone yet — ignoring volume ${value}; Sonos sets the level on connect`,
      );
      return;
    }
    void setCardVolume(card.id, value);
  } else if (key === 'sel') {
    if (typeof value !== 'number' || value < 1) return;
    const favourite = remoteFavorites.items[value - 1];
    if (!favourite) {
      console.warn(`ws-api: favourite ${value} does not exist — ignoring sel`);
      return;
    }
    loadTake(card.id, favourite);
  }
}

/** The listener of ws-api:set: after every write but "on", the surfaces are told the card's state as it stands. */
export function onWsApiSetEvent(set: WsApiSet): void {
  handleWsApiSet(set);
  if (set.key !== 'on') pushSnapshot(buildSnapshot());
}

/** Reads the favourites through the first card that has an address; a failed read keeps the list. */
export async function loadRemoteFavorites(refresh = false): Promise<void> {
  const card = cards.find((c) => c.ip !== '');
  if (!card) return;
  try {
    const answer = await browseMySonos(card.id, 'favorites', '', refresh);
    if (answer.ok) remoteFavorites.items = Array.isArray(answer.items) ? answer.items : [];
  } catch (e) {
    console.warn('favourites for the remote protocols failed to load', e);
  }
}
