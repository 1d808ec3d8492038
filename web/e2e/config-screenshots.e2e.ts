// Screenshots of the Configuration drawer's four tabs for review, with five cards and three known zones, in dark and
// light, English and German (the longest labels).
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { openApp, settleForScreenshot, waitForShell } from './harness/app';
import { launchBrowser } from './harness/browser';
import { type SavedCardSeed, household, sendStatus, status, zone } from './harness/surface';

const OUT = resolve(import.meta.dirname, '../../test-output/web');

let browser: Browser;
beforeAll(async () => {
  mkdirSync(OUT, { recursive: true });
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const id = (n: number) => `00000000-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;
const zones = [zone('Studio', '10.0.0.2'), zone('Hall', '10.0.0.3'), zone('Foyer', '10.0.0.4')];
const cards: SavedCardSeed[] = [
  { id: id(1), name: 'Studio', ip: '10.0.0.2', zone: 'Studio' },
  { id: id(2), name: 'Hall left', ip: '10.0.0.3', zone: 'Hall' },
  { id: id(3), name: 'Foyer', ip: '10.0.0.4', zone: 'Foyer' },
  { id: id(4), name: 'Attic', ip: '10.0.0.50', zone: 'Attic' },
  { id: id(5), name: 'Player 5', ip: '', zone: '' },
];
const locations = [
  { id: 'loc-a', name: 'Main hall', players: cards.map(({ name, ip, zone: z }) => ({ name, ip, zone: z })) },
  { id: 'loc-b', name: 'Foyer only', players: [{ name: 'Foyer', ip: '10.0.0.4', zone: 'Foyer' }] },
];

const cases = (['dark', 'light'] as const).flatMap((mode) => (['en', 'de'] as const).map((locale) => ({ mode, locale })));

test.each(cases)('configuration tabs, $mode, $locale', async ({ mode, locale }) => {
  const run = await openApp(browser, {
    storage: { 'rzn.mode': mode, 'rzn.locale': locale },
    script: (b) => {
      household({ cards, zones, locations })(b);
      b.on('get_ws_api_settings', () => ({ port: 9258, enabled: true, faderMaxPlus10Db: false, token: '' }));
      b.on('ws_api_status', () => ({ running: false, error: 'WebSocket API port 9258: Address already in use' }));
    },
  });
  const { page, backend } = run;
  await waitForShell(page);
  for (const card of cards.slice(0, 2)) await sendStatus(backend, status(card));
  await page.locator('#px-topbar .trigger[aria-haspopup]').nth(2).click();
  await page.locator('#px-topbar [role=menuitem]').last().click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  await settleForScreenshot(page);
  const tabs = dialog.getByRole('tab');
  expect(await tabs.count()).toBe(4);
  for (const [i, name] of ['players', 'playlist', 'zones', 'system'].entries()) {
    await tabs.nth(i).click();
    await page.screenshot({ path: resolve(OUT, `config-${name}-${mode}-${locale}.png`) });
  }
  await run.context.close();
});
