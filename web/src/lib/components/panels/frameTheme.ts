// Re-colours a local document shown in a frame (the manual, the version history) with the page's current theme.
// The rule is one style element appended last to the frame's head, so it wins over the document's own palette and
// is rewritten in place on every change, never piled up.

/** The page's theme values a frame rule is built from, each the trimmed computed value of the custom property. */
export interface PageColours {
  accent: string;
  bg: string;
  bgCard: string;
  fg: string;
  fgMuted: string;
  border: string;
}

export type RuleBuilder = (colours: PageColours) => string;

export const HISTORY_THEME_ID = 'vn-history-theme';
export const MANUAL_THEME_ID = 'vn-manual-theme';

/** The history's page background is the page's card colour. */
export const historyRule: RuleBuilder = (c) =>
  `:root{--accent:${c.accent};--bg:${c.bgCard};--fg:${c.fg};--fg-muted:${c.fgMuted};--border:${c.border}}`;

/** The manual keeps its own --bg3, --tag-text and --radius; it also gets slim scroll bars in the text colour. */
export const manualRule: RuleBuilder = (c) =>
  `:root{--accent:${c.accent};--accent2:color-mix(in srgb, ${c.accent} 72%, #000);--bg:${c.bg};` +
  `--bg-card:${c.bgCard};--fg:${c.fg};--fg-muted:${c.fgMuted};--border:${c.border}}` +
  '*{scrollbar-width:thin;scrollbar-color:color-mix(in srgb,var(--fg) 24%,transparent) transparent}' +
  '::-webkit-scrollbar{width:10px;height:10px}' +
  '::-webkit-scrollbar-track{background:transparent}' +
  '::-webkit-scrollbar-thumb{background:color-mix(in srgb,var(--fg) 22%,transparent);border-radius:6px;' +
  'border:2px solid transparent;background-clip:padding-box}';

export function readPageColours(root: Element = document.documentElement): PageColours {
  const style = getComputedStyle(root);
  const read = (name: string) => style.getPropertyValue(name).trim();
  return {
    accent: read('--accent'),
    bg: read('--bg'),
    bgCard: read('--bg-card'),
    fg: read('--fg'),
    fgMuted: read('--fg-muted'),
    border: read('--border'),
  };
}

/**
 * Writes the rule into the frame's document. Does nothing while the document is missing or has no head (not loaded
 * yet, or not reachable from the page) and when the page has no accent: the document then keeps its own colours.
 */
export function injectFrameTheme(frame: HTMLIFrameElement | null | undefined, id: string, build: RuleBuilder): void {
  let doc: Document | null = null;
  try {
    doc = frame?.contentDocument ?? null;
  } catch {
    // A document of another origin: leave it as it is.
  }
  const head = doc?.head;
  if (!doc || !head) return;
  const colours = readPageColours();
  if (colours.accent === '') return;
  let style = doc.getElementById(id);
  if (!style) {
    style = doc.createElement('style');
    style.id = id;
    head.appendChild(style);
  }
  style.textContent = build(colours);
}

/**
 * Keys pressed inside a frame's document reach only that document's window. Hands Escape on to the viewer so that
 * it closes the same way after the user has clicked into the document. Call on every load: each load brings a new
 * window, so listeners never pile up.
 */
export function forwardEscape(frame: HTMLIFrameElement | null | undefined, onEscape: (event: KeyboardEvent) => void): void {
  try {
    frame?.contentWindow?.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') onEscape(event);
    });
  } catch {
    // A window of another origin: nothing to listen to.
  }
}
