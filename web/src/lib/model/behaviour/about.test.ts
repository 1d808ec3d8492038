import { describe, expect, test, vi } from 'vitest';
import { FakeTransport } from '../../../test/fakeTransport';
import { LOCALES } from '../../i18n/locale/index.svelte';
import { LICENCE_TEXTS } from '../../legal/licence';
import { formatSerial } from './about';

vi.setConfig({ hookTimeout: 60_000, testTimeout: 60_000 });

test.each([
  ['', ''],
  ['—', '—'],
  ['TAMX', 'TAMX'],
  ['TAMX1', 'TAMX-1'],
  ['ABCDEFGH', 'ABCD-EFGH'],
  ['TAMX0123456789abcdef01234567', 'TAMX-0123-4567-89ab-cdef-0123-4567'],
])('formatSerial(%j) = %j', (serial, shown) => {
  expect(formatSerial(serial)).toBe(shown);
});

describe('the licence agreement', () => {
  const PARAGRAPHS = [2, 2, 2, 2, 1, 4, 2, 3, 1, 3, 3, 2];
  test.each([...LOCALES])('%s: 2 intro paragraphs, 12 numbered sections with 27 paragraphs, a copyright line', (code) => {
    const text = LICENCE_TEXTS[code];
    expect(text.intro).toHaveLength(2);
    expect(text.sections.map((s) => s.body.length)).toEqual(PARAGRAPHS);
    text.sections.forEach((s, i) => {
      expect(s.title).toMatch(new RegExp(`^${i + 1}\\. \\S`));
      // The heading is in capitals.
      expect(s.title).toBe(s.title.toLocaleUpperCase(code));
    });
    for (const p of [...text.intro, ...text.sections.flatMap((s) => s.body), text.copyright]) expect(p.trim()).not.toBe('');
    expect(text.copyright).toContain('Tessaverde');
    // The maker is identified by name and web address.
    expect(text.intro[0]).toContain('Tessaverde');
    expect(text.intro[0]).toContain('https://www.vannodore.example');
  });

  test('no two languages share a paragraph, so none was left untranslated', () => {
    const seen = new Map<string, string>();
    for (const code of LOCALES) {
      const text = LICENCE_TEXTS[code];
      for (const p of [...text.intro, ...text.sections.flatMap((s) => s.body)]) {
        expect(seen.get(p), `${code}: ${p}`).toBeUndefined();
        seen.set(p, code);
      }
    }
  });
});

test('the maker site opens through open_url; a refusal is only a console warning', async () => {
  vi.resetModules();
  const fake = new FakeTransport();
  (await import('../../bridge/transport')).setTransportForTests(fake);
  const about = await import('./about');
  const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  await about.openMakerSite();
  fake.on('open_url', () => Promise.reject('only http(s) URLs are allowed'));
  await expect(about.openMakerSite()).resolves.toBeUndefined();
  expect(fake.callsOf('open_url').map((c) => c.args.url)).toEqual([
    'https://www.vannodore.example/',
    'https://www.vannodore.example/',
  ]);
  expect(warn).toHaveBeenCalledExactlyOnceWith('open url failed', 'only http(s) URLs are allowed');
});

test('Credits, EULA and History are pages under About: entering closes About, leaving reopens it', async () => {
  vi.resetModules();
  const panels = await import('../stores/panels.svelte');
  const pages = [
    [panels.creditsPanel, panels.openCredits, panels.closeCredits],
    [panels.licencePanel, panels.openLicence, panels.closeLicence],
    [panels.historyPanel, panels.openHistory, panels.closeHistory],
  ] as const;
  for (const [store, enter, leave] of pages) {
    panels.openAbout();
    enter();
    expect([panels.aboutPanel.open, store.open]).toEqual([false, true]);
    leave();
    expect([panels.aboutPanel.open, store.open]).toEqual([true, false]);
  }
  // The other panels are not touched.
  expect([panels.feedbackPanel.open, panels.configPanel.open, panels.newsPanel.open]).toEqual([false, false, false]);
});
