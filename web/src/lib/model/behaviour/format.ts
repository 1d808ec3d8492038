// Times as clock texts, a zone level as the level controls can show it, and the lettered tile that stands in for
// missing cover art.

/**
 * A zone's level as a 0..100 control shows it. A faulty speaker may report more than 100 (or none, -1): the
 * stored status keeps what was reported, the slider, read-out and fader show the nearest level they can.
 */
export function shownLevel(volume: number | undefined): number {
  return Math.min(100, Math.max(0, volume ?? 0));
}

/** "m:ss" or "h:mm:ss" of whole seconds (rounded down); "" below one second. Hours do not wrap. */
export function formatDuration(ms?: number): string {
  const s = Math.max(0, Math.floor((ms ?? 0) / 1000));
  if (!Number.isFinite(s) || s === 0) return '';
  const seconds = String(s % 60).padStart(2, '0');
  const minutes = Math.floor(s / 60) % 60;
  const hours = Math.floor(s / 3600);
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${seconds}` : `${minutes}:${seconds}`;
}

/** As formatDuration, but never blank. */
export function formatElapsed(ms: number): string {
  return formatDuration(ms) || '0:00';
}

const XML_ESCAPES: [RegExp, string][] = [
  [/&/g, '&amp;'],
  [/</g, '&lt;'],
  [/>/g, '&gt;'],
  [/"/g, '&quot;'],
  [/'/g, '&apos;'],
];

// Titles repeat across cards, rows and renders; the bound keeps a long run of changing stream titles from growing it.
const TILE_CACHE_MAX = 512;
const tileCache = new Map<string, string>();
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/** A dark blue square with the title's first letter, as an SVG data URL. */
export function artworkTile(title: string): string {
  const cached = tileCache.get(title);
  if (cached !== undefined) return cached;
  // A lone surrogate from a speaker would make the encoder throw; it shows as U+FFFD instead.
  const first = Array.from(title.trim().replace(LONE_SURROGATE, '\uFFFD'))[0];
  let letter = (first ?? '\u266A').toUpperCase();
  for (const [pattern, entity] of XML_ESCAPES) letter = letter.replace(pattern, entity);
  const svg =
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">' +
    '<rect width="100" height="100" fill="#1e3a8a"/>' +
    '<text x="50" y="52" text-anchor="middle" dominant-baseline="central" ' +
    'font-family="Inter, system-ui, sans-serif" font-size="48" font-weight="700" fill="rgba(255,255,255,0.88)">' +
    `${letter}</text></svg>`;
  const url = `data:image/svg+xml;utf8,${encodeURIComponent(svg)}`;
  if (tileCache.size >= TILE_CACHE_MAX) tileCache.clear();
  tileCache.set(title, url);
  return url;
}
