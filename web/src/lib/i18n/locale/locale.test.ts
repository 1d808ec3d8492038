import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { refusingStorage } from '../../../test/storage';
import {
  currentLocale,
  loadLocale,
  lookupMessage,
  MESSAGES,
  setLocale,
  translate,
  type LocaleCode,
} from './index.svelte';

beforeEach(() => {
  localStorage.clear();
  currentLocale.id = 'en';
  document.documentElement.setAttribute('lang', 'en');
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe('translate', () => {
  test.each<[string, LocaleCode, string, Record<string, string | number> | undefined, string]>([
    ['a key', 'en', 'player.play', undefined, 'Play'],
    ['the same key in German', 'de', 'player.play', undefined, 'Wiedergabe'],
    ['a section is no text', 'en', 'player', undefined, 'player'],
    ['an empty last segment', 'en', 'player.', undefined, 'player.'],
    ['a key no table has', 'fr', 'player.noSuchKey', undefined, 'player.noSuchKey'],
    ['an inherited member is no key', 'en', 'player.constructor', undefined, 'player.constructor'],
    ['a prototype path is no key', 'en', '__proto__.toString', undefined, '__proto__.toString'],
    ['a number parameter', 'en', 'config.zonesFound', { count: 3 }, '3 zone(s) found'],
    ['no grouping in numbers', 'en', 'config.zonesFound', { count: 1000 }, '1000 zone(s) found'],
    ['no parameters keeps the placeholder', 'en', 'config.zonesFound', undefined, '{count} zone(s) found'],
    ['an empty parameter object', 'en', 'config.zonesFound', {}, '{count} zone(s) found'],
    ['an unrelated parameter', 'en', 'config.zonesFound', { n: 1 }, '{count} zone(s) found'],
    ['replacement patterns stay literal', 'en', 'config.loadLocationLabel', { name: '$& and $$' }, 'Load $& and $$'],
    ['a value holding its own placeholder', 'en', 'config.loadLocationLabel', { name: '{name}' }, 'Load {name}'],
    ['mark-up stays text', 'en', 'player.playFailed', { title: '<b>"Jazz"</b>' }, 'Could not start “<b>"Jazz"</b>”.'],
    ['a missing placeholder value of a dash', 'en', 'player.groupedWith', { zone: '—' }, 'Grouped with — — click to make it standalone'],
    ['quotation marks of the language', 'fr', 'player.playFailed', { title: 'Jazz' }, 'Impossible de lancer « Jazz ».'],
  ])('%s', (_name, locale, key, params, want) => {
    currentLocale.id = locale;
    expect(translate(key, params)).toBe(want);
  });

  test('a key the current table lacks falls back to English', () => {
    const de = MESSAGES.de as unknown as Record<string, Record<string, string>>;
    const saved = de.player!.stop!;
    delete de.player!.stop;
    try {
      currentLocale.id = 'de';
      expect(translate('player.stop')).toBe('Stop');
    } finally {
      de.player!.stop = saved;
    }
  });

  test('an empty text is still a text', () => {
    expect(lookupMessage({ a: { b: '' } }, 'a.b')).toBe('');
    expect(lookupMessage({ a: { b: 5 } }, 'a.b')).toBeUndefined();
    expect(lookupMessage({ a: null }, 'a.b')).toBeUndefined();
  });
});

describe('language choice', () => {
  test.each([
    { name: 'nothing stored', stored: null, want: 'en' },
    { name: 'a known code', stored: 'de', want: 'de' },
    { name: 'a code with a region', stored: 'de-CH', want: 'en' },
    { name: 'a code in capitals', stored: 'DE', want: 'en' },
  ])('loadLocale with $name', ({ stored, want }) => {
    if (stored !== null) localStorage.setItem('rzn.locale', stored);
    loadLocale();
    expect(currentLocale.id).toBe(want);
    expect(document.documentElement.lang).toBe(want);
    // Reading never writes: an invalid stored value stays until the language is next set.
    expect(localStorage.getItem('rzn.locale')).toBe(stored);
  });

  test.each([['DE'], [7], [null], ['de-AT'], ['']])('setLocale ignores %j', (code) => {
    setLocale('it');
    setLocale(code);
    expect(currentLocale.id).toBe('it');
    expect(localStorage.getItem('rzn.locale')).toBe('it');
  });

  test('setLocale stores the code and sets lang, also when it is already current', () => {
    setLocale('nl');
    localStorage.setItem('rzn.locale', 'scribbled');
    document.documentElement.lang = 'xx';
    setLocale('nl');
    expect([localStorage.getItem('rzn.locale'), document.documentElement.lang]).toEqual(['nl', 'nl']);
  });

  test('storage that refuses reads and writes is ignored', () => {
    vi.stubGlobal('localStorage', refusingStorage());
    expect(() => loadLocale()).not.toThrow();
    expect(currentLocale.id).toBe('en');
    expect(() => setLocale('pt')).not.toThrow();
    expect(currentLocale.id).toBe('pt');
    expect(document.documentElement.lang).toBe('pt');
  });
});
