// The page's share of settings.json: a cached copy, patches of top-level keys saved one after another, and the
// rule that a run whose load failed never writes the file. The load itself is start-up wiring.
import { saveSettings } from '../../bridge/commands';
import type { SettingsPatch } from '../../bridge/types';

/** Top-level keys the page owns; "udp" and "wsApi" belong to the back end. */
export const PAGE_KEYS = ['theme', 'mode', 'language', 'mixerOpen', 'playlist', 'players', 'locations'] as const;

export const settingsStatus: { loadFailed: boolean } = $state({ loadFailed: false });

let settingsCache: Record<string, unknown> = {};
let settingsSaveChain: Promise<void> = Promise.resolve();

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
