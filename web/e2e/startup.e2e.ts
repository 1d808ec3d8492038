import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { openApp, rootAttributes, splashProgress, waitForShell } from './harness/app';
import { launchBrowser } from './harness/browser';
import { Rejection, deferred } from './harness/test-bridge';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const listenOf = (args: Record<string, unknown>) => `listen ${String(args.event)}`;

describe('start-up', () => {
  test('runs its steps in order behind the splash and waits for the update check', async () => {
    const update = deferred();
    const run = await openApp(browser, {
      recordProgress: true,
      clock: true,
      script: (b) =>
        b
          // The window never confirms: start-up must not wait for it.
          .on('show_main_window', () => new Promise(() => undefined))
          .on('check_update', () => update.promise),
    });
    const { page, backend } = run;

    await expect.poll(() => backend.commands()).toContain('check_update');
    // The steps' own commands in between (the card set's) do not matter here; these keep their order.
    const milestones = ['show_main_window', 'load_settings', 'listen udp-command', 'listen ws-api:set', 'check_update'];
    const order = backend.calls.map((c) => (c.cmd === 'plugin:event|listen' ? listenOf(c.args) : c.cmd));
    expect(order.filter((cmd) => milestones.includes(cmd))).toEqual(milestones);
    expect(order[0]).toBe('show_main_window');
    expect(order[1]).toBe('load_settings');
    for (const call of backend.callsOf('plugin:event|listen')) expect(call.args).toMatchObject({ target: { kind: 'Any' } });

    // The bar rests at 88 with the splash up for as long as the host takes to answer.
    await expect.poll(() => splashProgress(page)).toEqual(['0%', '30%', '60%', '75%', '88%']);
    await page.clock.runFor(10_000);
    expect(await page.locator('.shell').count()).toBe(0);
    expect(await splashProgress(page)).toEqual(['0%', '30%', '60%', '75%', '88%']);

    update.resolve({ available: false, current: '35.0924', latest: '', url: '', sha256: '' });
    await waitForShell(page);
    expect(await splashProgress(page)).toEqual(['0%', '30%', '60%', '75%', '88%', '100%']);
    expect(run.warnings.filter((w) => w.startsWith('startup: '))).toEqual([]);
    await run.context.close();
  });

  test.each([
    { event: 'udp-command', step: 'udp remote' },
    { event: 'ws-api:set', step: 'control api' },
  ])('a failing $step step is reported and start-up goes on', async ({ event, step }) => {
    const run = await openApp(browser, {
      recordProgress: true,
      clock: true,
      script: (b) =>
        b.on(`listen:${event}`, () => {
          throw new Rejection('Command plugin:event|listen not allowed by ACL');
        }),
    });
    await waitForShell(run.page);
    const reported = run.warnings.filter((w) => w.startsWith('startup: '));
    expect(reported).toHaveLength(1);
    expect(reported[0]).toContain(`startup: ${step} failed (`);
    expect(reported[0]).toContain('not allowed by ACL');
    expect(await splashProgress(run.page)).toEqual(['0%', '30%', '60%', '75%', '88%', '100%']);
    await run.context.close();
  });

  test('outside the desktop shell every step fails quietly and the shell still follows', async () => {
    const { context, page } = await (async () => {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      return { context, page: await context.newPage() };
    })();
    const warnings: string[] = [];
    page.on('console', (m) => void (m.type() === 'warning' && warnings.push(m.text())));
    const { inject } = await import('vitest');
    await page.goto(`${inject('baseUrl')}/index.html`);
    await waitForShell(page);
    expect(warnings.some((w) => w.startsWith('settings could not be loaded — not writing any'))).toBe(true);
    // Settings and the update check catch their own failures; the steps that subscribe report theirs.
    const failed = warnings.filter((w) => w.startsWith('startup: ')).map((w) => w.split(' failed')[0]);
    expect(failed).toEqual(expect.arrayContaining(['startup: udp remote', 'startup: control api']));
    expect(failed.filter((w) => !['startup: players', 'startup: udp remote', 'startup: control api'].includes(w!))).toEqual([]);
    await context.close();
  });

  test('a right click opens no context menu, also on an input', async () => {
    const run = await openApp(browser);
    await waitForShell(run.page);
    const cancelled = await run.page.evaluate(() => {
      const input = document.body.appendChild(document.createElement('input'));
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      input.dispatchEvent(event);
      return event.defaultPrevented;
    });
    expect(cancelled).toBe(true);
    await run.context.close();
  });
});

describe('settings at start', () => {
  test('a failed load writes nothing, keeps the stored look and warns for 12 s', async () => {
    const run = await openApp(browser, {
      clock: true,
      storage: { 'rzn.theme': 'deia', 'rzn.mode': 'light', 'rzn.locale': 'de' },
      script: (b) =>
        b.on('load_settings', () => {
          throw new Rejection('/cfg/settings.json: not valid JSON: unexpected end of input');
        }),
    });
    const { page, backend, warnings } = run;
    await waitForShell(page);
    expect(await rootAttributes(page)).toEqual({ lang: 'de', theme: 'deia', mode: 'light' });
    expect(warnings).toContain('settings could not be loaded — not writing any /cfg/settings.json: not valid JSON: unexpected end of input');
    expect(warnings).toContain('settings did not load — the card set on screen is not being saved');

    const toast = page.locator('.toaster .toast.error');
    await expect.poll(() => toast.locator('.msg').textContent()).toMatch(/^Ihre Einstellungen konnten nicht gelesen werden/);
    expect(await page.locator('.mixer-row').evaluate((el) => el.getBoundingClientRect().height)).toBe(0);

    // A toast of 3.5 s would be leaving by now (a leaving one is inert); this one stays until its 12 s are up.
    await page.clock.runFor(4000);
    expect(await toast.count()).toBe(1);
    expect(await toast.evaluate((el) => (el as HTMLElement).inert)).toBe(false);
    expect(backend.callsOf('save_settings')).toEqual([]);
    await page.clock.runFor(8500);
    await expect.poll(() => toast.count()).toBe(0);
    await run.context.close();
  });

  test('theme, mode and language from the settings win over local storage and are stored', async () => {
    const load = deferred();
    const run = await openApp(browser, {
      storage: { 'rzn.theme': 'deia', 'rzn.mode': 'dark', 'rzn.locale': 'de' },
      script: (b) => b.on('load_settings', () => load.promise),
    });
    const { page } = run;
    await page.waitForSelector('.splash');
    await expect.poll(() => page.locator('.splash .tagline').textContent()).toBe('Alle Zonen, eine Oberfläche');
    expect(await rootAttributes(page)).toEqual({ lang: 'de', theme: 'deia', mode: 'dark' });

    load.resolve({ theme: 'soller', mode: 'light', language: 'fr', mixerOpen: true, udp: { port: 9257, enabled: true } });
    await expect.poll(() => page.locator('.splash .tagline').textContent()).toBe('Toutes les zones, une seule surface');
    await waitForShell(page);
    expect(await rootAttributes(page)).toEqual({ lang: 'fr', theme: 'soller', mode: 'light' });
    expect(
      await page.evaluate(() => [localStorage.getItem('rzn.theme'), localStorage.getItem('rzn.mode'), localStorage.getItem('rzn.locale')]),
    ).toEqual(['soller', 'light', 'fr']);
    await expect.poll(() => page.locator('.mixer-row').evaluate((el) => el.getBoundingClientRect().height)).toBe(240);
    expect(await page.locator('.mixer-row > *').count()).toBeGreaterThan(0);

    // The accent follows the theme: soller's swatch, whatever the mode.
    const [accent, swatch] = await page.evaluate(() =>
      ['var(--accent)', 'var(--swatch)'].map((color) => {
        const probe = document.body.appendChild(document.createElement('div'));
        probe.style.setProperty('--swatch', 'oklch(0.585 0.233 277.117)');
        probe.style.color = color;
        return getComputedStyle(probe).color;
      }),
    );
    expect(accent).toBe(swatch);
    await run.context.close();
  });

  test.each<{ name: string; storage: Record<string, string>; expected: Record<string, string> }>([
    { name: 'nothing stored', storage: {}, expected: { lang: 'en', theme: 'illetes', mode: 'dark' } },
    { name: 'an unknown theme id', storage: { 'rzn.theme': 'Deia' }, expected: { lang: 'en', theme: 'illetes', mode: 'dark' } },
    { name: 'a mode in capitals', storage: { 'rzn.mode': 'LIGHT' }, expected: { lang: 'en', theme: 'illetes', mode: 'dark' } },
    { name: 'a locale with a region', storage: { 'rzn.locale': 'de-CH', 'rzn.mode': 'light' }, expected: { lang: 'en', theme: 'illetes', mode: 'light' } },
  ])('the stores keep only valid stored values at mount: $name', async ({ storage, expected }) => {
    const run = await openApp(browser, { storage });
    await waitForShell(run.page);
    expect(await rootAttributes(run.page)).toEqual(expected);
    await run.context.close();
  });
});

describe('before the first paint', () => {
  // Only the document's own script runs: the page script is refused, so what shows is the pre-paint step alone.
  test.each([
    { name: 'nothing stored', storage: {}, expected: { lang: 'en', theme: 'illetes', mode: 'dark' } },
    { name: 'an unknown theme', storage: { 'rzn.theme': 'bogus' }, expected: { lang: 'en', theme: 'bogus', mode: 'dark' } },
    { name: 'a mode in capitals', storage: { 'rzn.mode': 'LIGHT' }, expected: { lang: 'en', theme: 'illetes', mode: 'dark' } },
    { name: 'light mode', storage: { 'rzn.mode': 'light' }, expected: { lang: 'en', theme: 'illetes', mode: 'light' } },
    { name: 'any locale text', storage: { 'rzn.locale': 'de-CH' }, expected: { lang: 'de-CH', theme: 'illetes', mode: 'dark' } },
    { name: 'storage that throws', storage: null, expected: { lang: 'en', theme: 'illetes', mode: 'dark' } },
  ])('$name', async ({ storage, expected }) => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.route('**/assets/*.js', (route) => route.abort());
    await page.addInitScript((entries) => {
      if (entries === null) {
        Storage.prototype.getItem = () => {
          throw new Error('storage unavailable');
        };
        return;
      }
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
    const { inject } = await import('vitest');
    await page.goto(`${inject('baseUrl')}/index.html`);
    expect(await rootAttributes(page)).toEqual(expected);
    const cancelled = await page.evaluate(() => {
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return event.defaultPrevented;
    });
    expect(cancelled).toBe(true);
    await context.close();
  });
});
