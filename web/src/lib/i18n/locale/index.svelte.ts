// Locale module: the seven languages, the current one (restored from local storage before the first paint and from
// the settings at start), the lang attribute, and translate(), the one lookup for every text the user reads.
import { en } from './messages/en';
import { de } from './messages/de';
import { es } from './messages/es';
import { fr } from './messages/fr';
import { it } from './messages/it';
import { nl } from './messages/nl';
import { pt } from './messages/pt';
import type { MessageTable } from './messages/types';

export const LOCALES = ['en', 'de', 'es', 'fr', 'it', 'nl', 'pt'] as const;
export type LocaleCode = (typeof LOCALES)[number];

export const DEFAULT_LOCALE: LocaleCode = 'en';
export const LOCALE_STORAGE_KEY = 'rzn.locale';

export const LOCALE_NAMES: Record<LocaleCode, string> = {
  en: 'English',
  de: 'Deutsch',
  es: 'Español',
  fr: 'Français',
  it: 'Italiano',
  nl: 'Nederlands',
  pt: 'Português',
};

export const MESSAGES: Record<LocaleCode, MessageTable> = { en, de, es, fr, it, nl, pt };

export type MessageParams = Record<string, string | number>;

export function isLocaleCode(value: unknown): value is LocaleCode {
  return typeof value === 'string' && (LOCALES as readonly string[]).includes(value);
}

export const currentLocale: { id: LocaleCode } = $state({ id: DEFAULT_LOCALE });

/** Start-up: take the stored code when it is one of the seven; always set lang. Writes nothing. */
export function loadLocale(): void {
  let stored: string | null = null;
  try {
    stored = globalThis.localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    // Storage unavailable: keep the current language.
  }
  if (isLocaleCode(stored)) currentLocale.id = stored;
  applyLangAttribute();
}

export function setLocale(code: unknown): void {
  if (!isLocaleCode(code)) return;
  currentLocale.id = code;
  persistLocale();
  applyLangAttribute();
}

export function persistLocale(): void {
  try {
    globalThis.localStorage.setItem(LOCALE_STORAGE_KEY, currentLocale.id);
  } catch {
    // Storage refused: the language still applies for this run.
  }
}

export function applyLangAttribute(): void {
  document.documentElement.setAttribute('lang', currentLocale.id);
}

const own = (node: object, name: string): unknown =>
  Object.prototype.hasOwnProperty.call(node, name) ? (node as Record<string, unknown>)[name] : undefined;

/** The text at a dotted key, or undefined. Only own members count, so "player.constructor" finds nothing. */
export function lookupMessage(table: unknown, key: string): string | undefined {
  let node: unknown = table;
  for (const segment of key.split('.')) {
    if (node === null || typeof node !== 'object') return undefined;
    node = own(node, segment);
  }
  return typeof node === 'string' ? node : undefined;
}

/**
 * The text for a key in the current language (English when the current table lacks it, the key itself when no
 * table has it), with each given placeholder replaced literally by its value.
 */
export function translate(key: string, params?: MessageParams): string {
  let text = lookupMessage(MESSAGES[currentLocale.id], key) ?? lookupMessage(MESSAGES.en, key) ?? key;
  if (params === undefined) return text;
  for (const [name, value] of Object.entries(params)) {
    // split/join inserts the value as it is: "$&" or "{name}" inside a value is never interpreted.
    text = text.split(`{${name}}`).join(String(value));
  }
  return text;
}
