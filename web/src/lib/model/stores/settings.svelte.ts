// settings.json as the page sees it: the table of its top-level keys (how each is read and what stands when it is
// missing), the page's cached copy, patches of the page's keys saved one after another, and the rule that a run
// whose load failed never writes the file. The load itself is start-up wiring.
import { saveSettings } from '../../bridge/commands';
import type { PlayMode, SettingsPatch, UdpSettings, WsApiSettings } from '../../bridge/types';
import { DEFAULT_LOCALE, type LocaleCode, isLocaleCode } from '../../i18n/locale/index.svelte';
import { DEFAULT_MODE, DEFAULT_THEME, type ThemeId, type ThemeMode, isThemeId } from '../../theme/index.svelte';
import { type SavedCard, readSavedCards } from './cards.svelte';
import { type SavedLocation, readSavedLocations } from './locations.svelte';
import { readPlayMode } from './players.svelte';

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

interface Setting<T> {
  /** The stored value as the page takes it; undefined when it is missing or unusable. */
  read: (stored: unknown) => T | undefined;
  /** What stands when there is nothing usable to read. */
  default: T;
}

/** A key the page saves, by patch. */
interface PageSetting<T> extends Setting<T> {
  owner: 'page';
}

/** A key of the back end's: the page changes it only through the back end's own commands and reads their answers. */
interface BackEndSetting<T> extends Setting<T> {
  owner: 'backEnd';
}

const ofPage = <T>(read: Setting<T>['read'], fallback: T): PageSetting<T> => ({ owner: 'page', read, default: fallback });
const ofBackEnd = <T>(read: Setting<T>['read'], fallback: T): BackEndSetting<T> => ({
  owner: 'backEnd',
  read,
  default: fallback,
});

function readUdpSettings(v: unknown): UdpSettings | undefined {
  if (!isObject(v) || typeof v.port !== 'number' || typeof v.enabled !== 'boolean') return undefined;
  return { port: v.port, enabled: v.enabled };
}

function readWsApiSettings(v: unknown): WsApiSettings | undefined {
  if (
    !isObject(v) ||
    typeof v.port !== 'number' ||
    typeof v.enabled !== 'boolean' ||
    typeof v.faderMaxPlus10Db !== 'boolean' ||
    typeof v.token !== 'string'
  ) {
    return undefined;
  }
  return { port: v.port, enabled: v.enabled, faderMaxPlus10Db: v.faderMaxPlus10Db, token: v.token };
}

/** Every top-level key of settings.json. */
export const SETTINGS = {
  // Also kept in local storage for the first paint: a missing or unusable value leaves that one standing.
  theme: ofPage<ThemeId>((v) => (isThemeId(v) ? v : undefined), DEFAULT_THEME),
  mode: ofPage<ThemeMode>((v) => (v === 'light' || v === 'dark' ? v : undefined), DEFAULT_MODE),
  language: ofPage<LocaleCode>((v) => (isLocaleCode(v) ? v : undefined), DEFAULT_LOCALE),
  mixerOpen: ofPage<boolean>((v) => (typeof v === 'boolean' ? v : undefined), false),
  playlist: ofPage<PlayMode>(readPlayMode, { automation: false, randomize: false }),
  players: ofPage<SavedCard[]>(readSavedCards, []),
  locations: ofPage<SavedLocation[]>(readSavedLocations, []),
  // The back end's defaults (core/include/pellax_core/config.hpp), shown until it has answered.
  udp: ofBackEnd<UdpSettings>(readUdpSettings, { port: 9257, enabled: true }),
  wsApi: ofBackEnd<WsApiSettings>(readWsApiSettings, { port: 9258, enabled: false, faderMaxPlus10Db: false, token: '' }),
};

type Settings = typeof SETTINGS;
export type SettingKey = keyof Settings;
export type SettingValue<K extends SettingKey> = Settings[K]['default'];
export type PageKey = { [K in SettingKey]: Settings[K] extends PageSetting<unknown> ? K : never }[SettingKey];
/** Some of the page's keys, each with a value of its type. */
export type PageSettingsPatch = { [K in PageKey]?: SettingValue<K> };

/** The key's value in the document, or undefined when it is missing or unusable there. */
export function readSetting<K extends SettingKey>(doc: Record<string, unknown>, key: K): SettingValue<K> | undefined {
  return SETTINGS[key].read(doc[key]) as SettingValue<K> | undefined;
}

/** The key's value in the document, or a copy of its default. */
export function takeSetting<K extends SettingKey>(doc: Record<string, unknown>, key: K): SettingValue<K> {
  return readSetting(doc, key) ?? (structuredClone(SETTINGS[key].default) as SettingValue<K>);
}

export const settingsStatus: { loadFailed: boolean } = $state({ loadFailed: false });

let settingsCache: Record<string, unknown> = {};
let settingsSaveChain: Promise<void> = Promise.resolve();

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

/** How the page's writers save: a patch whose keys and values the table checks. */
export function savePageSettings(patch: PageSettingsPatch): void {
  saveSettingsPatch(patch);
}
