// Card actions: the operations behind every gesture and remote command. Each one writes the model first, so the
// card, the mixer and the surfaces follow at once, and then sends one command; the next status confirms or
// corrects. Level sends are rationed per card to one every 120 ms, the last level always sent.
import {
  sonosBrowse,
  sonosPlayItem,
  sonosSeek,
  sonosSetMute,
  sonosSetVolume,
  sonosTransport,
} from '../../bridge/commands';
import type { BrowseItem, BrowseKind, BrowseResult, PlayMode, TransportAction } from '../../bridge/types';
import { translate } from '../../i18n/locale/index.svelte';
import {
  type TakeTrack,
  VOLUME_MIN_INTERVAL_MS,
  heldLevel,
  lastLevel,
  monotonicNow,
  patchStatus,
  playMode,
  takes,
  volumeLimiter,
  zoneStatus,
} from '../stores/players.svelte';
import { savePageSettings, settingsStatus } from '../stores/settings.svelte';
import { showToast } from '../stores/toasts.svelte';
import { saveCards } from './cardSet';

const commandFailed = () => showToast(translate('player.commandFailed'), 'error');

export async function sendTransport(id: string, action: TransportAction): Promise<void> {
  try {
    if (!(await sonosTransport(id, action))) commandFailed();
  } catch (e) {
    console.warn('transport failed', e);
    commandFailed();
  }
}

/** Starts the armed take, or resumes the zone when nothing is armed. Does not look at the zone's state. */
export async function pressPlay(id: string): Promise<void> {
  const take = takes.get(id);
  if (take && !take.started) {
    const single = playMode.automation ? undefined : take.track?.item;
    await playTake(id, take.item, take.track?.index ?? 0, single);
    return;
  }
  await sendTransport(id, 'play');
}

export async function playTake(id: string, item: BrowseItem, index = 0, single?: BrowseItem): Promise<void> {
  const noted = takes.get(id)?.track;
  const track: TakeTrack | undefined = index > 0 ? noted : undefined;
  takes.set(id, track ? { item, started: true, track } : { item, started: true });
  saveCards();
  const played = single ?? item;
  const title = played.title;
  try {
    const ok = await sonosPlayItem(id, played, single ? 0 : index, { ...playMode });
    if (!ok) showToast(translate('player.playFailed', { title }), 'error');
  } catch (e) {
    console.warn('play item failed', e);
    showToast(translate('player.playFailed', { title }), 'error');
  }
}

export async function sendVolume(id: string, level: number): Promise<void> {
  try {
    await sonosSetVolume(id, level);
  } catch (e) {
    console.warn('set volume failed', e);
  }
}

export async function setCardVolume(id: string, level: number): Promise<void> {
  // The host takes only a whole 32-bit number; anything else would be refused as a whole.
  if (!Number.isFinite(level)) return;
  level = Math.min(100, Math.max(0, Math.round(level)));
  patchStatus(id, { volume: level });
  lastLevel.set(id, { volume: level, on: lastLevel.get(id)?.on ?? false });
  const now = monotonicNow();
  heldLevel.set(id, { value: level, at: now });

  let limiter = volumeLimiter.get(id);
  if (!limiter) volumeLimiter.set(id, (limiter = {}));
  const elapsed = limiter.last === undefined ? Infinity : now - limiter.last;
  if (elapsed >= VOLUME_MIN_INTERVAL_MS && limiter.timer === undefined) {
    limiter.last = now;
    await sendVolume(id, level);
    return;
  }
  limiter.pending = level;
  if (limiter.timer !== undefined) return;
  const entryRef = limiter;
  entryRef.timer = setTimeout(() => {
    entryRef.timer = undefined;
    const pending = entryRef.pending;
    entryRef.pending = undefined;
    if (pending === undefined) return;
    entryRef.last = monotonicNow();
    void sendVolume(id, pending);
  }, Math.max(0, VOLUME_MIN_INTERVAL_MS - elapsed));
}

export async function toggleMute(id: string): Promise<void> {
  const mute = !(zoneStatus.get(id)?.s.muted ?? false);
  patchStatus(id, { muted: mute });
  try {
    await sonosSetMute(id, mute);
  } catch (e) {
    console.warn('set mute failed', e);
  }
}

export async function seekCard(id: string, position: number): Promise<void> {
  if (!Number.isFinite(position)) return;
  position = Math.max(0, Math.round(position));
  patchStatus(id, { positionMs: position }, monotonicNow());
  try {
    await sonosSeek(id, position);
  } catch (e) {
    console.warn('seek failed', e);
  }
}

export function loadTake(id: string, item: BrowseItem): void {
  takes.set(id, { item, started: false });
  saveCards();
}

export function loadPlaylistTake(id: string, playlist: BrowseItem, rows: readonly BrowseItem[]): void {
  const first = rows[0];
  takes.set(id, first ? { item: playlist, started: false, track: { index: 1, item: first } } : { item: playlist, started: false });
  saveCards();
}

export function setTakeTrack(id: string, playlistUri: string, index: number, row: BrowseItem): void {
  const take = takes.get(id);
  if (!take || take.item.uri !== playlistUri) return;
  takes.set(id, { item: take.item, started: false, track: { index, item: row } });
  saveCards();
}

export function setPlayMode(part: Partial<PlayMode>): void {
  if (part.automation !== undefined) playMode.automation = part.automation;
  if (part.randomize !== undefined) playMode.randomize = part.randomize;
  if (settingsStatus.loadFailed) return;
  savePageSettings({ playlist: { automation: playMode.automation, randomize: playMode.randomize } });
}

export function browseMySonos(id: string, kind: BrowseKind, arg = '', refresh = false): Promise<BrowseResult> {
  return sonosBrowse(id, kind, arg, refresh);
}
