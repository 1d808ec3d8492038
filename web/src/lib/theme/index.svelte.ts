// Theme module: the seventeen accent themes, light or dark, remembered in local storage and carried to the style
// sheet through data-theme / data-mode on the root element.

export const THEMES = [
  'alaro',
  'alcudia',
  'andratx',
  'banyalbufar',
  'bedinat',
  'cabrera',
  'capdepera',
  'deia',
  'dragonera',
  'formentor',
  'fornalutx',
  'illetes',
  'manacor',
  'palmanova',
  'sineu',
  'soller',
  'valdemossa',
] as const;

export type ThemeId = (typeof THEMES)[number];
export type ThemeMode = 'light' | 'dark';

export const DEFAULT_THEME: ThemeId = 'illetes';
export const DEFAULT_MODE: ThemeMode = 'dark';

export const THEME_STORAGE_KEY = 'rzn.theme';
export const MODE_STORAGE_KEY = 'rzn.mode';

/** Swatch of each theme in the picker: its primary-500, which is also its accent. */
export const THEME_SWATCHES: Record<ThemeId, string> = {
  alaro: 'oklch(0.735 0.100 65)',
  alcudia: 'oklch(0.744 0.163 172)',
  andratx: 'oklch(0.530 0.258 274)',
  banyalbufar: 'oklch(0.650 0.195 255)',
  bedinat: 'oklch(0.59 0.20 231)',
  cabrera: 'oklch(0.715 0.143 215.221)',
  capdepera: 'oklch(0.623 0.214 259)',
  deia: 'oklch(0.618 0.191 281)',
  dragonera: 'oklch(0.656 0.241 354.308)',
  formentor: 'oklch(0.554 0.046 257.417)',
  fornalutx: 'oklch(0.585 0.270 27)',
  illetes: 'oklch(0.760 0.177 59)',
  manacor: 'oklch(0.622 0.086 153)',
  palmanova: 'oklch(0.610 0.240 262)',
  sineu: 'oklch(0.520 0.230 272)',
  soller: 'oklch(0.585 0.233 277.117)',
  valdemossa: 'oklch(0.553 0.013 58.071)',
};

export function isThemeId(value: unknown): value is ThemeId {
  return typeof value === 'string' && (THEMES as readonly string[]).includes(value);
}

export function themeLabel(id: string): string {
  return id.length === 0 ? id : id.charAt(0).toUpperCase() + id.slice(1);
}

export const themeState: { id: ThemeId; mode: ThemeMode } = $state({ id: DEFAULT_THEME, mode: DEFAULT_MODE });

function readStorage(key: string): string | null {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Start-up: take a known theme id and an exact "light"/"dark" from local storage, each judged alone. */
export function loadTheme(): void {
  const id = readStorage(THEME_STORAGE_KEY);
  if (isThemeId(id)) themeState.id = id;
  const mode = readStorage(MODE_STORAGE_KEY);
  if (mode === 'light' || mode === 'dark') themeState.mode = mode;
  applyThemeAttributes();
}

export function setTheme(id: unknown): void {
  if (!isThemeId(id)) return;
  themeState.id = id;
  persistTheme();
  applyThemeAttributes();
}

export function setMode(mode: ThemeMode): void {
  themeState.mode = mode;
  persistTheme();
  applyThemeAttributes();
}

export function toggleMode(): void {
  setMode(themeState.mode === 'dark' ? 'light' : 'dark');
}

export function persistTheme(): void {
  try {
    globalThis.localStorage.setItem(THEME_STORAGE_KEY, themeState.id);
    globalThis.localStorage.setItem(MODE_STORAGE_KEY, themeState.mode);
  } catch {
    // Storage refused (unavailable or full): the choice still applies for this run.
  }
}

export function applyThemeAttributes(): void {
  const root = document.documentElement;
  root.setAttribute('data-theme', themeState.id);
  root.setAttribute('data-mode', themeState.mode);
}
