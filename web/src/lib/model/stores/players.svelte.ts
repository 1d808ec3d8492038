// Everything the page knows about its cards, keyed by card id: the last accepted status of each zone, the takes,
// the play mode, the favourites the remote protocols number, the artwork cache, and the plain per-card maps behind
// the status rules. Reactive stores re-render what reads them; the plain maps change nothing on screen.
import { SvelteMap } from 'svelte/reactivity';
import type { BrowseItem, PlayMode, PlayerStatusEvent } from '../../bridge/types';

/** An offline status of a card that has a status is dropped while its run of misses is below this. */
export const OFFLINE_AFTER_MISSES = 2;
/** The pause between two polls of a zone; follows POLL_INTERVAL in players/include/pellax_players/registry.hpp. */
export const ZONE_POLL_INTERVAL_MS = 1500;
/**
 * A reported level that differs from the one the page wrote is replaced by it for this long: one poll interval and
 * 100 ms more, so a report read before the zone took the new level cannot put the old one back.
 */
export const LEVEL_HOLD_MS = ZONE_POLL_INTERVAL_MS + 100;
/**
 * A reported position less than this behind the clock position of the same track is smoothed away: within one poll
 * interval it is the jitter of polling, not a seek.
 */
export const POSITION_SMOOTHING_MS = ZONE_POLL_INTERVAL_MS;
/** At least this long between two level sends for one card; the last level is always sent. */
export const VOLUME_MIN_INTERVAL_MS = 120;
/** Artwork requests outstanding at once. */
export const ART_FETCH_LIMIT = 4;
/** At least this long between two snapshot pushes, except for one announcing a newly connected zone. */
export const PUSH_INTERVAL_MS = 250;
/** Period of the progress clock. */
export const CLOCK_TICK_MS = 250;

/** Milliseconds of the page's monotonic clock. */
export const monotonicNow = (): number => performance.now();

export interface TakeTrack {
  /** 1-based position of the start track in its playlist. */
  index: number;
  item: BrowseItem;
}

/** What a card holds: armed while `started` is false. */
export interface Take {
  item: BrowseItem;
  started: boolean;
  track?: TakeTrack;
}

export interface StatusEntry {
  s: PlayerStatusEvent;
  /** Arrival time on the monotonic clock. */
  at: number;
}

export interface Level {
  volume: number;
  on: boolean;
}

export interface HeldLevel {
  value: number;
  at: number;
}

export interface VolumeLimiterEntry {
  last?: number;
  pending?: number;
  timer?: ReturnType<typeof setTimeout>;
}

// Per-card records are plain and never changed in place: a change replaces the card's entry, which re-renders
// exactly what read that card. 99 cards at a status each per poll interval then cost no deep proxies.
export const zoneStatus = new SvelteMap<string, StatusEntry>();
export const takes = new SvelteMap<string, Take>();
export const playMode: PlayMode = $state({ automation: false, randomize: false });
export const clock: { now: number } = $state({ now: 0 });

/** The favourites numbered by the control API's "sel", replaced whole at each read. */
class RemoteFavorites {
  items: BrowseItem[] = $state.raw([]);
}
export const remoteFavorites = new RemoteFavorites();

/** Art key → image data URL, or "" for an image that could not be had. Keys come from speakers, so a map. */
export const artCache = new SvelteMap<string, string>();
export const artInFlight = new Set<string>();

export const lastLevel = new Map<string, Level>();
export const missCount = new Map<string, number>();
export const hasReading = new Set<string>();
export const connectedFlag = new Set<string>();
export const heldLevel = new Map<string, HeldLevel>();
export const lastCoordinator = new Map<string, string>();
export const volumeLimiter = new Map<string, VolumeLimiterEntry>();

export function takeOf(id: string): Take | undefined {
  return takes.get(id);
}

/** Replaces fields of a card's stored status (and its arrival time when given); no status, no change. */
export function patchStatus(id: string, fields: Partial<PlayerStatusEvent>, at?: number): void {
  const entry = zoneStatus.get(id);
  if (entry) zoneStatus.set(id, { s: { ...entry.s, ...fields }, at: at ?? entry.at });
}

/** Cancels a card's waiting level and forgets its limiter: used when the card is gone. */
export function dropVolumeLimiter(id: string): void {
  const entry = volumeLimiter.get(id);
  if (entry?.timer !== undefined) clearTimeout(entry.timer);
  volumeLimiter.delete(id);
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** A saved item back as exactly the ten fields of a BrowseItem. */
export function readBrowseItem(saved: Record<string, unknown>): BrowseItem {
  return {
    id: text(saved.id),
    title: text(saved.title),
    artist: text(saved.artist),
    album: text(saved.album),
    upnpClass: text(saved.upnpClass),
    albumArtUri: text(saved.albumArtUri),
    uri: text(saved.uri),
    durationMs: typeof saved.durationMs === 'number' ? saved.durationMs : 0,
    metadata: text(saved.metadata),
    isContainer: Boolean(saved.isContainer),
  };
}

const playableItem = (v: unknown): v is Record<string, unknown> =>
  isObject(v) && typeof v.uri === 'string' && v.uri !== '';

/** A take rebuilt from a saved `loaded` value, or undefined when it holds no usable take. */
export function readTake(saved: unknown): Take | undefined {
  if (!isObject(saved) || !playableItem(saved.item)) return undefined;
  const take: Take = { item: readBrowseItem(saved.item), started: Boolean(saved.started) };
  const track = saved.track;
  if (isObject(track) && playableItem(track.item) && typeof track.index === 'number') {
    take.track = { index: track.index, item: readBrowseItem(track.item) };
  }
  return take;
}

/** The saved "playlist" value as a play mode: a switch is on only when stored as JSON true. */
export function readPlayMode(saved: unknown): PlayMode {
  const v = (saved !== null && typeof saved === 'object' ? saved : {}) as Record<string, unknown>;
  return { automation: v.automation === true, randomize: v.randomize === true };
}

/** A plain deep copy of a take, as it is saved and as locations keep it. */
export function copyTake(take: Take): Take {
  const copy: Take = { item: { ...take.item }, started: take.started };
  if (take.track) copy.track = { index: take.track.index, item: { ...take.track.item } };
  return copy;
}

let clockTimer: ReturnType<typeof setInterval> | undefined;

/** Starts the progress clock once; it runs for the life of the page. */
export function startClock(): void {
  if (clockTimer !== undefined) return;
  clock.now = monotonicNow();
  clockTimer = setInterval(() => (clock.now = monotonicNow()), CLOCK_TICK_MS);
}
