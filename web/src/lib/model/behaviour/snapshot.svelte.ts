// The control surfaces see whatever the page last pushed: one fader per card, in card order. Snapshots go out at
// most every 250 ms, always the latest, and at once when a zone has just given its first level reading.
import { wsApiPush } from '../../bridge/commands';
import { errorText } from '../../bridge/transport';
import type { BrowseItem, PushPlayer, PushSnapshot, PushTake } from '../../bridge/types';
import { cards, findCard } from '../stores/cards.svelte';
import {
  type Level,
  PUSH_INTERVAL_MS,
  connectedFlag,
  lastLevel,
  monotonicNow,
  remoteFavorites,
  takes,
  zoneStatus,
} from '../stores/players.svelte';
import { clockPosition } from './status';

// The uri -> first favourite number lookup, rebuilt only when the list itself is replaced.
let favouritesSeen: readonly BrowseItem[] | undefined;
let favouriteNumber = new Map<string, number>();

function favouriteNumbers(): Map<string, number> {
  const list = remoteFavorites.items;
  if (list !== favouritesSeen) {
    favouritesSeen = list;
    favouriteNumber = new Map();
    list.forEach((item, i) => {
      if (!favouriteNumber.has(item.uri)) favouriteNumber.set(item.uri, i + 1);
    });
  }
  return favouriteNumber;
}

export function selNumber(id: string): number {
  const uri = takes.get(id)?.item.uri ?? '';
  return uri === '' ? 0 : (favouriteNumbers().get(uri) ?? 0);
}

/** Whole non-negative milliseconds, halves up; the control API takes nothing else. */
const wholeMs = (ms: number): number => Math.max(0, Math.round(ms));

function pushTake(id: string): PushTake | null {
  const take = takes.get(id);
  if (!take) return null;
  const item = take.item;
  const status = zoneStatus.get(id)?.s;
  return {
    label: item.title,
    artist: item.artist,
    elapsedMs: take.started ? wholeMs(clockPosition(id)) : 0,
    durationMs: wholeMs(item.durationMs || status?.durationMs || 0),
  };
}

/** Builds the snapshot of every card. Clears each reported card's connectedFlag. */
export function buildSnapshot(): PushSnapshot {
  const favorites = remoteFavorites.items.length;
  const players: PushPlayer[] = cards.map((card) => {
    const id = card.id;
    const s = zoneStatus.get(id)?.s;
    const level: Level | undefined =
      s && s.online && s.volume >= 0 ? { volume: s.volume, on: s.state === 'PLAYING' } : lastLevel.get(id);
    const justConnected = connectedFlag.delete(id);
    return {
      name: card.name,
      justConnected,
      volume: Math.max(0, level?.volume ?? 0),
      on: level?.on ?? false,
      sel: selNumber(id),
      favorites,
      zone: card.zone,
      take: pushTake(id),
    };
  });
  return { players };
}

let pending: PushSnapshot | undefined;
let timer: ReturnType<typeof setTimeout> | undefined;
let lastSend: number | undefined;
let lastRejection = '';

function send(): void {
  const snapshot = pending;
  pending = undefined;
  if (!snapshot) return;
  lastSend = monotonicNow();
  wsApiPush(snapshot).then(
    () => void (lastRejection = ''),
    (e: unknown) => {
      const message = errorText(e);
      if (message === lastRejection) return;
      lastRejection = message;
      console.warn('control api: push rejected — connected surfaces will see stale cards until this clears:', message);
    },
  );
}

export function pushSnapshot(snapshot: PushSnapshot): void {
  pending = snapshot;
  if (snapshot.players.some((p) => p.justConnected)) {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    send();
    return;
  }
  if (timer !== undefined) return;
  const since = lastSend === undefined ? Infinity : monotonicNow() - lastSend;
  if (since >= PUSH_INTERVAL_MS) {
    send();
    return;
  }
  timer = setTimeout(() => {
    timer = undefined;
    send();
  }, PUSH_INTERVAL_MS - since);
}

/** Milliseconds until a push would go out at once: 0 when it may, or when a current card's zone has just connected. */
function pushWait(): number {
  for (const id of connectedFlag) if (findCard(id)) return 0;
  if (lastSend === undefined) return 0;
  return Math.max(0, PUSH_INTERVAL_MS - (monotonicNow() - lastSend));
}

// Bumped when the limiter lets the next push out, so that the effect comes back to build it.
let turn = $state(0);
let turnTimer: ReturnType<typeof setTimeout> | undefined;

/**
 * The body of the root's snapshot effect: pushes a snapshot after every change of what it shows. A build reads every
 * card, and with 99 cards changes come far more often than the four pushes a second, so while the limiter holds pushes
 * back a change only arms one wake-up for the moment the next push may go, which then builds the latest state.
 * Meanwhile only statuses are watched, since one may announce a newly connected zone, which goes out at once.
 */
export function snapshotEffect(): void {
  void turn;
  const wait = pushWait();
  if (wait > 0) {
    void zoneStatus.values();
    turnTimer ??= setTimeout(() => {
      turnTimer = undefined;
      turn++;
    }, wait);
    return;
  }
  pushSnapshot(buildSnapshot());
}
