// The top bar's pickers and menu, and the bottom bar's mixer button, location selector and version.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { openApp, waitForShell } from './harness/app';
import { launchBrowser } from './harness/browser';
import { type SavedCardSeed, argsOf, household } from './harness/surface';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const cards: SavedCardSeed[] = [
  { id: 'a1111111-1111-4111-8111-111111111111', name: 'Desk', ip: '10.0.0.2', zone: 'Studio' },
  { id: 'b2222222-2222-4222-8222-222222222222', name: 'Lobby', ip: '', zone: '' },
];
const location = (id: string, name: string, ips: string[]) => ({ id, name, players: ips.map((ip) => ({ name: ip, ip, zone: '' })) });

async function open(locations: unknown[] = [], version: unknown = '35.0924') {
  const run = await openApp(browser, {
    script: (b) => {
      household({ cards, locations })(b);
      b.on('app_version', () => version);
    },
  });
  await waitForShell(run.page);
  return run;
}

const expanded = (page: Page) =>
  page.locator('#px-topbar .trigger[aria-haspopup]').evaluateAll((els) => els.map((el) => el.getAttribute('aria-expanded')));

describe('top bar', () => {
  test('one menu at a time; a press outside the bar closes it and reaches its target', async () => {
    const { page, backend, context } = await open();
    const [theme, language, main] = [0, 1, 2].map((i) => page.locator('#px-topbar .trigger[aria-haspopup]').nth(i));
    await theme!.click();
    expect(await page.locator('#px-topbar [role=listbox] [role=option]').count()).toBe(17);
    expect(await page.locator('#px-topbar [aria-selected=true]').innerText()).toBe('Illetes');
    await language!.click();
    expect(await expanded(page)).toEqual(['false', 'true', 'false']);
    await language!.click();
    expect(await expanded(page)).toEqual(['false', 'false', 'false']);

    await main!.click();
    await page.locator('#px-topbar .title').click();
    expect(await expanded(page)).toEqual(['false', 'false', 'true']);
    await page.locator(`#px-card-${cards[0]!.id} .gkebab`).click();
    expect(await expanded(page)).toEqual(['false', 'false', 'false']);
    // The card took the press: its menu opened (and re-read the zones).
    expect(await page.locator(`#px-card-${cards[0]!.id} .gpanel`).count()).toBe(1);
    expect(backend.callsOf('sonos_discover').length).toBeGreaterThan(1);
    await context.close();
  });

  test('mode and language: the picks apply, close their menus and are saved together 400 ms later', async () => {
    const { page, backend, context } = await open();
    const triggers = page.locator('#px-topbar .trigger');
    await page.locator('#px-topbar .trigger[aria-haspopup]').nth(1).click();
    await triggers.nth(1).click(); // the mode button
    expect(await expanded(page)).toEqual(['false', 'false', 'false']);
    expect(await page.evaluate(() => document.documentElement.dataset.mode)).toBe('light');

    await page.locator('#px-topbar .trigger[aria-haspopup]').nth(1).click();
    await page.locator('#px-topbar [role=option]', { hasText: 'Deutsch' }).click();
    await page.locator('#px-topbar .trigger[aria-haspopup]').nth(2).click();
    const entries = (await page.locator('#px-topbar [role=menuitem]').allInnerTexts()).map((t) => t.trim());
    expect(entries).toEqual(['Über', 'Neuigkeiten', 'Benutzerhandbuch', 'Feedback', 'Konfiguration']);
    expect(await page.locator('#px-topbar .trig-val').last().innerText()).toBe('Deutsch');
    await expect
      .poll(() => argsOf(backend, 'save_settings').map((a) => a.settings))
      .toContainEqual({ theme: 'illetes', mode: 'light', language: 'de', mixerOpen: false });
    // Every interface save carries all four keys, read when it fires.
    for (const a of argsOf(backend, 'save_settings').filter((a) => 'theme' in (a.settings as object))) {
      expect(Object.keys(a.settings as object).sort()).toEqual(['language', 'mixerOpen', 'mode', 'theme']);
    }
    await context.close();
  });

  test('Configuration opens the drawer; closing it gives the focus back to ⋮', async () => {
    const { page, context } = await open();
    const main = page.locator('#px-topbar .trigger[aria-haspopup=menu]');
    await main.click();
    await page.locator('#px-topbar [role=menuitem]').last().click();
    const drawer = page.locator('[role=dialog]').filter({ hasText: 'Configuration' });
    await drawer.waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => main.evaluate((el) => el === document.activeElement)).toBe(true);
    await context.close();
  });
});

describe('bottom bar', () => {
  const selector = (page: Page) => page.locator('.loctrig');

  test('no location saved: disabled, in italics, no chevron; the version from the host', async () => {
    const { page, context } = await open([], '35.0925');
    expect(await selector(page).isDisabled()).toBe(true);
    expect(await selector(page).innerText()).toBe('No location saved yet.');
    expect(await page.locator('.locname').evaluate((el) => getComputedStyle(el).fontStyle)).toBe('italic');
    expect(await selector(page).locator('.chevron').count()).toBe(0);
    await expect.poll(() => page.locator('.cell-right').innerText()).toContain('Version 35.0925');
    await context.close();
  });

  test('locations: none active, pick one, then it is marked; picking it again does nothing; Escape', async () => {
    const { page, backend, context } = await open([
      location('loc-1', 'Hall', ['10.0.0.7']),
      location('loc-2', 'Foyer', ['10.0.0.8', '']),
      location('loc-3', 'Foyer copy', ['10.0.0.8', '']),
    ]);
    expect(await selector(page).innerText()).toBe('Not saved as a location');
    await selector(page).click();
    expect(await page.locator('.locitem[aria-selected=true]').count()).toBe(0);
    const setsBefore = backend.callsOf('sonos_set_players').length;
    await page.locator('.locitem', { hasText: 'Foyer copy' }).click();
    await expect.poll(() => page.locator('.toaster .toast').allInnerTexts()).toEqual(['Loaded “Foyer copy”']);
    // Two locations hold the same zones: the first of them is the one named and marked.
    expect(await selector(page).innerText()).toBe('Foyer');
    expect(await page.locator('.locname').evaluate((el) => getComputedStyle(el).fontStyle)).toBe('normal');
    expect(await selector(page).evaluate((el) => el === document.activeElement)).toBe(true);
    await expect.poll(() => backend.callsOf('sonos_set_players').length).toBe(setsBefore + 1);

    await selector(page).click();
    expect(await page.locator('.locitem[aria-selected=true]').allInnerTexts()).toEqual([expect.stringContaining('Foyer')]);
    await page.locator('.locitem').filter({ has: page.locator('.locitem-name', { hasText: /^Foyer$/ }) }).click();
    expect(await page.locator('.locmenu').count()).toBe(0);
    await page.waitForTimeout(300);
    expect(backend.callsOf('sonos_set_players').length).toBe(setsBefore + 1);
    expect(await page.locator('.toaster .toast').count()).toBe(1);

    await selector(page).click();
    await page.keyboard.press('Escape');
    expect(await page.locator('.locmenu').count()).toBe(0);
    expect(await selector(page).evaluate((el) => el === document.activeElement)).toBe(true);
    await context.close();
  });

  test('the Mixer button raises and lowers the row and is saved', async () => {
    const { page, backend, context } = await open();
    const button = page.locator('.mixtoggle');
    expect(await button.getAttribute('title')).toBe('Show the mixer');
    await button.click();
    await page.locator('.mixer').waitFor();
    expect(await button.getAttribute('aria-expanded')).toBe('true');
    expect(await button.getAttribute('title')).toBe('Hide the mixer');
    await expect.poll(() => argsOf(backend, 'save_settings').map((a) => (a.settings as { mixerOpen?: boolean }).mixerOpen)).toContain(true);
    await button.click();
    expect(await page.locator('.mixer').count()).toBe(0);
    await context.close();
  });
});
