// Cover art: asked of the back end once per art key for the life of the page, at most four requests at a time in
// the order they were asked for, and kept (an empty text meaning "no image, do not ask again").
import { sonosArtwork } from '../../bridge/commands';
import type { BrowseItem } from '../../bridge/types';
import { ART_FETCH_LIMIT, artCache, artInFlight, zoneStatus } from '../stores/players.svelte';

let running = 0;
const waiting: (() => void)[] = [];

/** Asks for one image; callers never wait for it. */
export async function fetchArt(id: string, key: string): Promise<void> {
  if (key === '' || artInFlight.has(key) || artCache.has(key)) return;
  artInFlight.add(key);
  // A released slot is handed straight to the first waiting fetch, so the count stays right.
  if (running < ART_FETCH_LIMIT) running++;
  else await new Promise<void>((resolve) => waiting.push(resolve));
  let image = '';
  try {
    const answer = await sonosArtwork(id, key);
    if (typeof answer === 'string') image = answer;
  } catch {
    // Recorded as no image: the fallback tile stays for this key.
  }
  artCache.set(key, image);
  const next = waiting.shift();
  if (next) next();
  else running--;
  artInFlight.delete(key);
}

/** The cover of what the card's zone plays, or "" while none is known. Never starts a request. */
export function zoneArtwork(id: string): string {
  const key = zoneStatus.get(id)?.s.artKey ?? '';
  return key === '' ? '' : (artCache.get(key) ?? '');
}

/** The cover of a browse item, or "" for now; the first sight of an art key starts its fetch. */
export function itemArtwork(id: string, item: BrowseItem): string {
  const key = item.albumArtUri;
  if (key === '') return '';
  const image = artCache.get(key);
  if (image !== undefined) return image;
  // Views call this while rendering: the fetch writes the cache only after its answer, never synchronously.
  void fetchArt(id, key);
  return '';
}
