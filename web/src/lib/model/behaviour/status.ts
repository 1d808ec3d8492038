// Status intake: the one handler of sonos://status. It turns the raw stream of polls into what the cards, the mixer
// and the control surfaces show: a smoothed position, a single missed poll ignored, a level the page just wrote kept
// from being contradicted, the last live level, the zone's first reading noticed, and the cover art asked for.
import type { PlayerStatusEvent } from '../../bridge/types';
import { fetchArt } from './artwork';
import { findCard } from '../stores/cards.svelte';
import {
  LEVEL_HOLD_MS,
  OFFLINE_AFTER_MISSES,
  POSITION_SMOOTHING_MS,
  artCache,
  clock,
  connectedFlag,
  hasReading,
  heldLevel,
  lastCoordinator,
  lastLevel,
  missCount,
  monotonicNow,
  zoneStatus,
} from '../stores/players.svelte';
import { refreshTopology } from './discovery';

/** A card's position between two polls, in ms; it advances with the clock while the zone plays. */
export function clockPosition(id: string): number {
  const entry = zoneStatus.get(id);
  if (!entry) return 0;
  const s = entry.s;
  if (s.state !== 'PLAYING') return s.positionMs;
  const position = s.positionMs + Math.max(0, clock.now - entry.at);
  return s.durationMs > 0 ? Math.min(position, s.durationMs) : position;
}

export function applyStatus(status: PlayerStatusEvent): void {
  const c = status.id;
  // A poll in flight when its card was removed or re-addressed still reports once: that status belongs to no card
  // on screen, and storing it would resurrect a detached card or cache its cover as missing under a dead id.
  const card = findCard(c);
  if (!card || card.ip !== status.ip) return;

  const previous = lastCoordinator.get(c);
  lastCoordinator.set(c, status.coordinatorUuid);
  if (previous !== undefined && previous !== status.coordinatorUuid) void refreshTopology();

  const stored = zoneStatus.get(c);
  if (stored && status.state === 'PLAYING' && status.title === stored.s.title && status.artKey === stored.s.artKey) {
    const p = clockPosition(c);
    if (status.positionMs < p && p - status.positionMs < POSITION_SMOOTHING_MS) status.positionMs = p;
  }

  if (status.online) {
    missCount.set(c, 0);
  } else {
    const misses = (missCount.get(c) ?? 0) + 1;
    missCount.set(c, misses);
    if (misses < OFFLINE_AFTER_MISSES && stored) return;
    hasReading.delete(c);
  }

  const now = monotonicNow();
  const held = heldLevel.get(c);
  if (held && status.online) {
    if (status.volume === held.value) heldLevel.delete(c);
    else if (now - held.at < LEVEL_HOLD_MS) status.volume = held.value;
    else heldLevel.delete(c);
  }

  if (status.online && status.volume >= 0) {
    lastLevel.set(c, { volume: status.volume, on: status.state === 'PLAYING' });
    if (!hasReading.has(c)) {
      hasReading.add(c);
      connectedFlag.add(c);
    }
  }

  zoneStatus.set(c, { s: status, at: now });

  if (status.artKey !== '' && !artCache.has(status.artKey)) void fetchArt(c, status.artKey);
}
