import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { FakeTransport, deferred, flushPromises } from '../../../test/fakeTransport';

// Each test gets fresh module state: the failed-load flag lasts for the page's life by design.
async function freshModel(fake: FakeTransport) {
  vi.resetModules();
  const transport = await import('../../bridge/transport');
  transport.setTransportForTests(fake);
  const settings = await import('../stores/settings.svelte');
  const settingsLoad = await import('./settingsLoad');
  const uiSettings = await import('../behaviour/uiSettings');
  const panels = await import('../stores/panels.svelte');
  const theme = await import('../../theme/index.svelte');
  const locale = await import('../../i18n/locale/index.svelte');
  return { settings, settingsLoad, uiSettings, panels, theme, locale };
}

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('loadAppSettings', () => {
  test.each([
    {
      name: 'valid values win and reach local storage',
      doc: { theme: 'soller', mode: 'light', language: 'fr', mixerOpen: true },
      want: { theme: 'soller', mode: 'light', locale: 'fr', mixer: true, failed: false },
      stored: ['soller', 'light', 'fr'],
    },
    {
      name: 'wrong case and wrong types are ignored',
      doc: { theme: 'Illetes', mode: 'LIGHT', language: 'de', mixerOpen: 'true' },
      want: { theme: 'deia', mode: 'dark', locale: 'de', mixer: false, failed: false },
      stored: ['deia', 'dark', 'de'],
    },
    {
      name: 'non-text values are ignored',
      doc: { theme: 7, mode: null, language: 'DE', mixerOpen: 1 },
      want: { theme: 'deia', mode: 'dark', locale: 'en', mixer: false, failed: false },
      stored: ['deia', 'dark', null],
    },
    {
      name: 'an array holds none of the keys',
      doc: [{ theme: 'soller' }],
      want: { theme: 'deia', mode: 'dark', locale: 'en', mixer: false, failed: false },
      stored: ['deia', 'dark', null],
    },
    {
      name: 'a number holds none of the keys',
      doc: 5,
      want: { theme: 'deia', mode: 'dark', locale: 'en', mixer: false, failed: false },
      stored: ['deia', 'dark', null],
    },
    {
      name: 'null counts as a failed load',
      doc: null,
      want: { theme: 'deia', mode: 'dark', locale: 'en', mixer: false, failed: true },
      stored: ['deia', 'dark', null],
    },
  ])('$name', async ({ doc, want, stored }) => {
    localStorage.setItem('rzn.theme', 'deia');
    localStorage.setItem('rzn.mode', 'dark');
    const fake = new FakeTransport().on('load_settings', () => doc);
    const { settings, settingsLoad, panels, theme, locale } = await freshModel(fake);
    theme.loadTheme();
    locale.loadLocale();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);

    await settingsLoad.loadAppSettings();
    expect({
      theme: theme.themeState.id,
      mode: theme.themeState.mode,
      locale: currentLocaleOf(locale),
      mixer: panels.mixerPanel.open,
      failed: settings.settingsStatus.loadFailed,
    }).toEqual(want);
    expect([localStorage.getItem('rzn.theme'), localStorage.getItem('rzn.mode'), localStorage.getItem('rzn.locale')]).toEqual(stored);
    // Taking over the mixer state schedules no save.
    vi.advanceTimersByTime(1000);
    await flushPromises();
    expect(fake.callsOf('save_settings')).toEqual([]);
  });

  test('a rejected load is warned about and leaves the cache empty', async () => {
    const fake = new FakeTransport().on('load_settings', () => Promise.reject('/x/settings.json: not valid JSON: eof'));
    const { settings, settingsLoad } = await freshModel(fake);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await settingsLoad.loadAppSettings();
    expect(settings.settingsStatus.loadFailed).toBe(true);
    expect(warn).toHaveBeenCalledWith('settings could not be loaded — not writing any', '/x/settings.json: not valid JSON: eof');
    expect(settings.settingsCacheCopy()).toEqual({});
  });

  test('the cache is a copy of the loaded document, and saved patches merge into it', async () => {
    const doc = { players: [{ id: 'a' }], udp: { port: 9257, enabled: true } };
    const fake = new FakeTransport().on('load_settings', () => doc);
    const { settings, settingsLoad } = await freshModel(fake);
    await settingsLoad.loadAppSettings();
    expect(settings.settingsStatus.loadFailed).toBe(false);
    doc.players = [];
    expect(settings.settingsCacheCopy()).toEqual({ players: [{ id: 'a' }], udp: { port: 9257, enabled: true } });
    settings.saveSettingsPatch({ players: [{ id: 'b' }] });
    expect(settings.settingsCacheCopy().players).toEqual([{ id: 'b' }]);
  });
});

function currentLocaleOf(locale: typeof import('../../i18n/locale/index.svelte')) {
  return locale.currentLocale.id;
}

describe('saveSettingsPatch', () => {
  test('saves one after another, in order, and goes on after a rejection', async () => {
    const first = deferred<null>();
    const answers = [() => first.promise, () => null];
    const fake = new FakeTransport().on('save_settings', () => answers.shift()!());
    const { settings } = await freshModel(fake);

    const players = [{ id: 'a' }];
    const patch: Record<string, unknown> = { players };
    settings.saveSettingsPatch(patch);
    settings.saveSettingsPatch({ locations: [] });
    patch.players = 'changed after the call';
    await flushPromises();
    expect(fake.callsOf('save_settings').map((c) => c.args)).toEqual([{ settings: { players } }]);

    first.reject('rename to /x/settings.json: read-only file system');
    await flushPromises();
    expect(fake.callsOf('save_settings').map((c) => c.args)).toEqual([
      { settings: { players } },
      { settings: { locations: [] } },
    ]);
  });

  test('after a failed load nothing is ever saved', async () => {
    const fake = new FakeTransport().on('load_settings', () => Promise.reject('read /x: permission denied'));
    const { settings, uiSettings, settingsLoad, theme, locale } = await freshModel(fake);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await settingsLoad.loadAppSettings();

    settings.saveSettingsPatch({ players: [] });
    theme.setTheme('soller');
    uiSettings.scheduleUiSave();
    uiSettings.toggleMixer();
    locale.setLocale('it');
    uiSettings.scheduleUiSave();
    vi.advanceTimersByTime(5000);
    await flushPromises();
    expect(fake.callsOf('save_settings')).toEqual([]);
    // The look still changes and is remembered for the next start.
    expect(localStorage.getItem('rzn.theme')).toBe('soller');
    expect(localStorage.getItem('rzn.locale')).toBe('it');
  });
});

describe('scheduleUiSave', () => {
  test('a burst of changes gives one save 400 ms after the last, with the values of that moment', async () => {
    const fake = new FakeTransport().on('load_settings', () => ({}));
    const { uiSettings, settingsLoad, theme, locale } = await freshModel(fake);
    await settingsLoad.loadAppSettings();

    for (const id of ['alaro', 'deia', 'manacor']) {
      theme.setTheme(id);
      uiSettings.scheduleUiSave();
      vi.advanceTimersByTime(100);
    }
    vi.advanceTimersByTime(299);
    await flushPromises();
    expect(fake.callsOf('save_settings')).toEqual([]);

    locale.setLocale('nl'); // changed without its own schedule: still read when the timer fires
    vi.advanceTimersByTime(1);
    await flushPromises();
    expect(fake.callsOf('save_settings').map((c) => c.args)).toEqual([
      { settings: { theme: 'manacor', mode: 'dark', language: 'nl', mixerOpen: false } },
    ]);
  });

  test('the mixer toggled open and shut within 400 ms saves once, closed', async () => {
    const fake = new FakeTransport().on('load_settings', () => ({}));
    const { uiSettings, settingsLoad } = await freshModel(fake);
    await settingsLoad.loadAppSettings();
    uiSettings.toggleMixer();
    vi.advanceTimersByTime(200);
    uiSettings.toggleMixer();
    vi.advanceTimersByTime(400);
    await flushPromises();
    expect(fake.callsOf('save_settings').map((c) => c.args)).toEqual([
      { settings: { theme: 'illetes', mode: 'dark', language: 'en', mixerOpen: false } },
    ]);
  });
});

describe('panel stores', () => {
  test('open and close set the flag whatever it was, and panels are independent', async () => {
    const { panels } = await freshModel(new FakeTransport());
    panels.openConfig();
    panels.openConfig();
    panels.openAbout();
    expect([panels.configPanel.open, panels.aboutPanel.open, panels.newsPanel.open]).toEqual([true, true, false]);
    panels.closeConfig();
    panels.closeConfig();
    expect([panels.configPanel.open, panels.aboutPanel.open]).toEqual([false, true]);
  });
});
