// Screenshots of the working surface for review: cards in their states, the mixer, the menus and a full strip,
// in light and dark.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { en } from '../src/lib/i18n/locale/messages/en';
import { openApp, settleForScreenshot, waitForShell } from './harness/app';
import { launchBrowser } from './harness/browser';
import { type SavedCardSeed, household, item, offlineStatus, sendStatus, status, zone } from './harness/surface';

const OUT = resolve(import.meta.dirname, '../../test-output/web');

let browser: Browser;
beforeAll(async () => {
  mkdirSync(OUT, { recursive: true });
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const cover = (hue: number) =>
  'data:image/svg+xml;base64,' +
  Buffer.from(
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><defs><linearGradient id="g"><stop offset="0" stop-color="hsl(${hue},70%,45%)"/><stop offset="1" stop-color="hsl(${hue + 60},70%,30%)"/></linearGradient></defs><rect width="10" height="10" fill="url(#g)"/></svg>`,
  ).toString('base64');

const id = (n: number) => `00000000-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;
const favourites = [
  item({ id: 'FV:2/1', title: 'Morning Show', artist: 'Radio One', uri: 'radio://one', albumArtUri: '/art/radio' }),
  item({ id: 'FV:2/2', title: 'Station Jingle', artist: 'Studio', uri: 'x-file://jingle.mp3', durationMs: 12_000 }),
  item({ id: 'FV:2/3', title: 'Evening Mix', artist: '', uri: 'file:///savedqueues.rsq#9', isContainer: true }),
  item({ id: 'FV:2/4', title: 'Ambient Hall', artist: 'House Music', uri: 'x-file://ambient.flac', durationMs: 3_725_000 }),
];
const cards: SavedCardSeed[] = [
  { id: id(1), name: 'Studio A', ip: '10.0.0.2', zone: 'Studio A' },
  { id: id(2), name: 'Foyer', ip: '10.0.0.3', zone: 'Foyer', loaded: { item: favourites[1]!, started: false } },
  { id: id(3), name: 'Bar', ip: '10.0.0.4', zone: 'Bar' },
  { id: id(4), name: 'Terrace', ip: '10.0.0.5', zone: 'Terrace' },
  { id: id(5), name: 'Kitchen', ip: '10.0.0.6', zone: 'Kitchen' },
  { id: id(6), name: 'Spare', ip: '', zone: '' },
];
const zones = [zone('Studio A', '10.0.0.2'), zone('Foyer', '10.0.0.3'), zone('Bar', '10.0.0.4'), zone('Terrace', '10.0.0.5')];

async function surface(mode: 'light' | 'dark', viewport = { width: 1600, height: 900 }) {
  const run = await openApp(browser, {
    viewport,
    storage: { 'rzn.mode': mode },
    script: (b) => {
      household({ cards, zones, favourites, mixerOpen: true })(b);
      b.on('sonos_artwork', ({ artKey }) => cover(String(artKey).length * 37));
    },
  });
  const { page, backend } = run;
  await waitForShell(page);
  await sendStatus(backend, status(cards[0]!, { state: 'PLAYING', title: 'Blue in Green', artist: 'The Quartet', album: 'Kind of Live', durationMs: 337_000, positionMs: 92_000, volume: 64, artKey: '/art/blue' }));
  await sendStatus(backend, status(cards[1]!, { state: 'PLAYING', title: 'Radio One', artist: 'Now: the morning news', durationMs: 0, positionMs: 1_254_000, volume: 40, artKey: '/art/radio' }));
  await sendStatus(backend, status(cards[2]!, { state: 'PLAYING', coordinatorUuid: 'RINCON_STUDIO A', volume: 55 }));
  await sendStatus(backend, offlineStatus(cards[3]!));
  await page.locator('.strip > .card').nth(1).locator('.row').first().waitFor();
  await settleForScreenshot(page);
  return run;
}

test.each(['dark', 'light'] as const)('the surface, %s', async (mode) => {
  const { page, context } = await surface(mode);
  // Bar plays in Studio A's group, so it folds to a spine; Terrace is offline; Spare has no zone.
  expect(await page.locator('.strip > .card .name').allInnerTexts()).toEqual(['Studio A', 'Foyer', 'Terrace', 'Kitchen', 'Spare']);
  expect((await page.locator('.strip > .spine').allInnerTexts()).map((t) => t.replace(/\s+/g, ' '))).toEqual([expect.stringContaining('Bar')]);
  expect(await page.locator('.strip > .card.offline .name').allInnerTexts()).toEqual(['Terrace']);
  expect(await page.locator('.mixer .strip .ch-name').allInnerTexts()).toEqual(cards.map((c, i) => `${i + 1} · ${c.name}`));
  expect(await page.locator('.mixer .strip:not(.off) .ch-name').allInnerTexts()).toEqual(['1 · Studio A', '2 · Foyer', '3 · Bar']);
  await page.screenshot({ path: resolve(OUT, `surface-${mode}.png`) });

  await page.locator('#px-topbar .trigger[aria-haspopup=menu]').click();
  const { about, news, userManual, feedback, configuration } = en.topbar;
  expect(await page.locator('#px-topbar [role=menuitem]').allInnerTexts()).toEqual([about, news, userManual, feedback, configuration]);
  await page.screenshot({ path: resolve(OUT, `surface-menu-${mode}.png`), clip: { x: 900, y: 0, width: 700, height: 400 } });
  await page.locator('#px-topbar .title').click();
  await page.locator('#px-topbar .trigger[aria-haspopup=listbox]').first().click();
  expect(await page.locator('#px-topbar [role=option]').count()).toBe(17);
  expect(await page.locator('#px-topbar [role=option][aria-selected=true]').allInnerTexts()).toEqual(['Illetes']);
  await page.screenshot({ path: resolve(OUT, `surface-themes-${mode}.png`), clip: { x: 900, y: 0, width: 700, height: 900 } });
  await page.locator('.mixer').click({ position: { x: 5, y: 5 } });

  // The group menu offers every other zone of the household.
  const card = page.locator(`#px-card-${cards[0]!.id}`);
  await card.locator('.gkebab').click();
  expect(await card.locator('.gitem').allInnerTexts()).toEqual(zones.map((z) => z.name).filter((n) => n !== cards[0]!.zone));
  await card.screenshot({ path: resolve(OUT, `card-group-menu-${mode}.png`) });
  await context.close();
});

test('99 cards and their mixer, dark', async () => {
  const many: SavedCardSeed[] = Array.from({ length: 99 }, (_, i) => ({
    id: id(i + 1),
    name: `Card ${i + 1}`,
    ip: `10.0.0.${i + 2}`,
    zone: `Zone ${i + 1}`,
  }));
  const run = await openApp(browser, { viewport: { width: 1600, height: 900 }, script: household({ cards: many, favourites, mixerOpen: true }) });
  await waitForShell(run.page);
  for (const [i, c] of many.entries()) {
    await sendStatus(run.backend, status(c, { state: i % 3 === 0 ? 'PLAYING' : 'STOPPED', title: `Track ${i + 1}`, volume: (i * 7) % 101 }));
  }
  await expect.poll(() => run.page.locator('.mixer .strip:not(.off)').count()).toBe(99);
  await settleForScreenshot(run.page);
  await run.page.screenshot({ path: resolve(OUT, 'surface-99-cards-dark.png') });
  await run.context.close();
});
