// The page's share of settings.json: a cached copy, patches of top-level keys saved one after another, the
// start-up load, and the rule that a run whose load failed never writes the file.
import { saveSettings, loadSettings } from '../bridge/commands';
import type { SettingsPatch } from '../bridge/types';
import { currentLocale, setLocale } from '../i18n/locale/index.svelte';
import { setMode, setTheme, themeState } from '../theme/index.svelte';
import { mixerPanel } from './panels.svelte';

export const UI_SAVE_DELAY_MS = 400;

/** Top-level keys the page owns; "udp" and "wsApi" belong to the back end. */
export const PAGE_KEYS = ['theme', 'mode', 'language', 'mixerOpen', 'playlist', 'players', 'locations'] as const;

export const settingsStatus: { loadFailed: boolean } = $state({ loadFailed: false });

let settingsCache: Record<string, unknown> = {};
let settingsSaveChain: Promise<void> = Promise.resolve();
let uiSaveTimer: ReturnType<typeof setTimeout> | undefined;

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

export function replaceSettingsCache(doc: unknown): void {
  // A document that is not an object (an array, a number, a text) holds none of the page's keys.
  settingsCache = isObject(doc) ? { ...doc } : {};
}

export function settingsCacheCopy(): Record<string, unknown> {
  return { ...settingsCache };
}

/** Saves one patch after every earlier save has settled; a rejection is dropped and the chain goes on. */
export function saveSettingsPatch(patch: SettingsPatch): void {
  // Every writer checks this too; here it guards the file a failed load left for the user to inspect.
  if (settingsStatus.loadFailed) return;
  Object.assign(settingsCache, patch);
  const copy = { ...patch };
  settingsSaveChain = settingsSaveChain.then(
    () => saveSettings(copy).then(
      () => undefined,
      () => undefined,
    ),
  );
}

/** The start-up step "settings". Never throws. */
export async function loadAppSettings(): Promise<void> {
  try {
    const doc = await loadSettings();
    if (doc === null) throw new Error('settings document is null');
    replaceSettingsCache(doc);
    const s = isObject(doc) ? doc : {};
    if (typeof s.theme === 'string') setTheme(s.theme);
    if (s.mode === 'light' || s.mode === 'dark') setMode(s.mode);
    if (typeof s.language === 'string') setLocale(s.language);
    mixerPanel.open = s.mixerOpen === true;
  } catch (e) {
    settingsStatus.loadFailed = true;
    settingsCache = {};
    mixerPanel.open = false;
    console.warn('settings could not be loaded — not writing any', e);
  }
}

/** Saves the four interface settings together, 400 ms after the last change, with the values of that moment. */
export function scheduleUiSave(): void {
  if (settingsStatus.loadFailed) return;
  if (uiSaveTimer !== undefined) clearTimeout(uiSaveTimer);
  uiSaveTimer = setTimeout(() => {
    uiSaveTimer = undefined;
    saveSettingsPatch({
      theme: themeState.id,
      mode: themeState.mode,
      language: currentLocale.id,
      mixerOpen: mixerPanel.open,
    });
  }, UI_SAVE_DELAY_MS);
}
