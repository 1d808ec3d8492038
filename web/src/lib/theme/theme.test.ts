import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { recordingStorage, refusingStorage } from '../../test/storage';
import {
  loadTheme,
  setMode,
  setTheme,
  THEME_SWATCHES,
  THEMES,
  themeLabel,
  themeState,
  toggleMode,
} from './index.svelte';
import { ACCENTS, PALETTES, SHADES, render, themeDeclarations } from '../../../scripts/gen-themes.mjs';

const attrs = () => [document.documentElement.dataset.theme, document.documentElement.dataset.mode];
const stored = () => [localStorage.getItem('rzn.theme'), localStorage.getItem('rzn.mode')];

beforeEach(() => {
  localStorage.clear();
  themeState.id = 'illetes';
  themeState.mode = 'dark';
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.removeAttribute('data-mode');
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe('theme choice', () => {
  test.each([
    { name: 'nothing stored', theme: null, mode: null, want: ['illetes', 'dark'] },
    { name: 'a valid pair', theme: 'deia', mode: 'light', want: ['deia', 'light'] },
    { name: 'a capitalised id beside a valid mode', theme: 'Deia', mode: 'light', want: ['illetes', 'light'] },
    { name: 'a valid id beside a mode in capitals', theme: 'soller', mode: 'LIGHT', want: ['soller', 'dark'] },
    { name: 'names outside the list', theme: 'mallorca', mode: 'dim', want: ['illetes', 'dark'] },
  ])('loadTheme with $name', ({ theme, mode, want }) => {
    if (theme !== null) localStorage.setItem('rzn.theme', theme);
    if (mode !== null) localStorage.setItem('rzn.mode', mode);
    loadTheme();
    expect([themeState.id, themeState.mode]).toEqual(want);
    expect(attrs()).toEqual(want);
    // Reading never writes.
    expect(stored()).toEqual([theme, mode]);
  });

  test.each([['SOLLER'], [7], [null], ['']])('setTheme ignores %j', (id) => {
    setTheme('alaro');
    localStorage.setItem('rzn.theme', 'kept');
    setTheme(id);
    expect(themeState.id).toBe('alaro');
    expect(localStorage.getItem('rzn.theme')).toBe('kept');
  });

  test('setTheme and setMode store both keys and set both attributes', () => {
    setTheme('fornalutx');
    expect([stored(), attrs()]).toEqual([
      ['fornalutx', 'dark'],
      ['fornalutx', 'dark'],
    ]);
    setMode('light');
    expect([stored(), attrs()]).toEqual([
      ['fornalutx', 'light'],
      ['fornalutx', 'light'],
    ]);
  });

  test('toggling twice comes back, writing both keys each time', () => {
    const storage = recordingStorage();
    vi.stubGlobal('localStorage', storage);
    toggleMode();
    expect(themeState.mode).toBe('light');
    toggleMode();
    expect(themeState.mode).toBe('dark');
    expect(storage.writes).toEqual([
      ['rzn.theme', 'illetes'],
      ['rzn.mode', 'light'],
      ['rzn.theme', 'illetes'],
      ['rzn.mode', 'dark'],
    ]);
  });

  test('storage that refuses is ignored and the choice still applies', () => {
    vi.stubGlobal('localStorage', refusingStorage());
    loadTheme();
    setTheme('cabrera');
    expect(attrs()).toEqual(['cabrera', 'dark']);
  });

  test('labels capitalise the first letter only', () => {
    expect(THEMES.map(themeLabel).slice(0, 3)).toEqual(['Alaro', 'Alcudia', 'Andratx']);
    expect(themeLabel('illetes')).toBe('Illetes');
  });
});

describe('generated theme style sheet', () => {
  const css = readFileSync(resolve(import.meta.dirname, 'themes.css'), 'utf8');

  test('the committed file is what the generator writes', () => {
    expect(css).toBe(render());
  });

  test('the generator knows exactly the seventeen themes, swatch for swatch', () => {
    expect(Object.keys(ACCENTS)).toEqual([...THEMES]);
    for (const id of THEMES) expect(ACCENTS[id]![0]).toBe(THEME_SWATCHES[id]);
  });

  const rules = [...css.matchAll(/\[data-theme='([a-z]+)'\] \{([^}]*)\}/g)].map((m) => ({
    id: m[1]!,
    decls: new Map(
      m[2]!
        .trim()
        .split('\n')
        .map((line) => line.trim().replace(/;$/, '').split(': ') as [string, string]),
    ),
  }));

  test.each(THEMES)('%s defines the same 203 tokens, with its accent and the text on it', (id) => {
    const rule = rules.find((r) => r.id === id)!;
    expect(rule.decls.size).toBe(203);
    expect([...rule.decls.keys()]).toEqual([...rules[0]!.decls.keys()]);
    expect(rule.decls.get('--color-primary-500')).toBe(THEME_SWATCHES[id]);
    const side = rule.decls.get('--color-primary-contrast-500')!.match(/contrast-(dark|light)\)$/)![1];
    expect(rule.decls.get(`--color-primary-contrast-${side}`)).toBe(ACCENTS[id]![1]);
  });

  const lightness = (value: string) => {
    const m = /^oklch\(([\d.]+)(%?) /.exec(value)!;
    return Number(m[1]) * (m[2] ? 1 : 100);
  };

  test.each(THEMES)('%s palettes run from light to dark', (id) => {
    const decls = new Map<string, string>(themeDeclarations(id));
    for (const palette of PALETTES) {
      const ramp = SHADES.map((shade: number) => lightness(decls.get(`--color-${palette}-${shade}`)!));
      for (let i = 1; i < ramp.length; i++) expect(ramp[i], `${palette}-${SHADES[i]}`).toBeLessThan(ramp[i - 1]!);
    }
  });

  test('illetes keeps its designed values', () => {
    const decls = new Map<string, string>(themeDeclarations('illetes'));
    expect(decls.get('--color-surface-950')).toBe('oklch(13.4% .005 100)');
    expect(decls.get('--color-surface-50')).toBe('oklch(99% .006 90)');
    expect(decls.get('--color-primary-contrast-500')).toBe('var(--color-primary-contrast-dark)');
    expect(decls.get('--color-primary-contrast-600')).toBe('var(--color-primary-contrast-light)');
    expect(decls.get('--color-error-contrast-400')).toBe('var(--color-error-contrast-dark)');
    expect(decls.get('--color-error-contrast-500')).toBe('var(--color-error-contrast-light)');
  });
});
