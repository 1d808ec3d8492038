// The mixer row: one dB-scaled fader per card, driven by pointer and keyboard.
import type { Browser, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { openApp, waitForShell } from './harness/app';
import { launchBrowser } from './harness/browser';
import { type SavedCardSeed, household, item, sendStatus, status } from './harness/surface';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const cards: SavedCardSeed[] = [
  { id: 'a1111111-1111-4111-8111-111111111111', name: 'Studio', ip: '10.0.0.2', zone: 'Studio' },
  { id: 'b2222222-2222-4222-8222-222222222222', name: 'Hall', ip: '10.0.0.3', zone: 'Hall', loaded: { item: item(), started: false } },
  { id: 'c3333333-3333-4333-8333-333333333333', name: 'Foyer', ip: '', zone: '' },
];

async function open() {
  const run = await openApp(browser, { script: household({ cards, mixerOpen: true }) });
  const volumes: [number, Record<string, unknown>][] = [];
  run.backend.on('sonos_set_volume', (args) => {
    volumes.push([Date.now(), args]);
    return true;
  });
  await waitForShell(run.page);
  await sendStatus(run.backend, status(cards[0]!, { state: 'PLAYING', volume: 50 }));
  await sendStatus(run.backend, status(cards[1]!, { state: 'STOPPED', volume: 5 }));
  const strips = run.page.locator('.mixer .strip');
  await expect.poll(() => strips.count()).toBe(3);
  return { ...run, strips, volumes };
}

const levels = (volumes: [number, Record<string, unknown>][], id: string) =>
  volumes.filter(([, a]) => a.id === id).map(([, a]) => a.volume);

/** Presses and releases a fader body at a fraction of its travel from the bottom. */
async function pressAt(page: Page, body: Locator, fromBottom: number): Promise<void> {
  const box = (await body.boundingBox())!;
  const travel = box.height - 20;
  const y = box.y + 10 + travel * (1 - fromBottom);
  await page.mouse.move(box.x + box.width / 2, y);
  await page.mouse.down();
  await page.mouse.up();
}

/** Longer than the level limiter's spacing, so the next level is sent at once rather than folded in. */
const settle = () => new Promise((r) => setTimeout(r, 300));

describe('the mixer row', () => {
  test('labels, colours, and a card without a zone that takes nothing', async () => {
    const { page, backend, strips, volumes, context } = await open();
    expect(await strips.locator('.ch-name').allInnerTexts()).toEqual(['1 · Studio', '2 · Hall', '3 · Foyer']);
    const colours = await strips.evaluateAll((els) => els.map((el) => getComputedStyle(el).borderTopColor));
    expect(colours).toEqual(['rgb(239, 68, 68)', 'rgb(22, 163, 74)', 'rgb(30, 111, 184)']);
    expect(await page.locator('.mixer-row').evaluate((el) => el.getBoundingClientRect().height)).toBe(240);

    const off = strips.nth(2);
    expect(await off.evaluate((el) => getComputedStyle(el).opacity)).toBe('0.45');
    expect(await off.locator('.fdr-body').getAttribute('tabindex')).toBe('-1');
    await pressAt(page, off.locator('.fdr-body'), 0.5);
    await off.locator('.fdr-body').press('End');
    await settle();
    expect(volumes).toEqual([]);

    // A take armed on the playing zone keeps it red; the zone stopping with a take armed turns it green.
    await sendStatus(backend, status(cards[0]!, { state: 'STOPPED', volume: 50 }));
    await expect.poll(() => strips.nth(0).evaluate((el) => getComputedStyle(el).borderTopColor)).toBe('rgb(30, 111, 184)');
    await context.close();
  });

  test('pressing at the bottom, the middle and the top; press and release send the level twice', async () => {
    const { page, strips, volumes, context } = await open();
    const strip = strips.nth(0);
    const body = strip.locator('.fdr-body');
    const readout = strip.locator('.fdr-val');
    for (const [fraction, level, text] of [
      [0, 0, '−∞ dB'],
      [0.5, 10, '-20 dB'],
      [1, 100, '0 dB'],
    ] as const) {
      // Apart by more than the limiter's 120 ms, so each press and its release reach the zone as two sends.
      await settle();
      await pressAt(page, body, fraction);
      await expect.poll(() => readout.innerText()).toBe(text);
      await expect.poll(() => levels(volumes, cards[0]!.id).slice(-2)).toEqual([level, level]);
      expect(await body.getAttribute('aria-valuetext')).toBe(`${level} %`);
    }
    await context.close();
  });

  test('the keyboard: Shift+Down at 5 % sends 0, Up at 100 sends 100, End and Home', async () => {
    const { page, strips, volumes, context } = await open();
    const body = strips.nth(1).locator('.fdr-body');
    await body.focus();
    await page.keyboard.press('Shift+ArrowDown');
    await expect.poll(() => levels(volumes, cards[1]!.id)).toEqual([0]);
    expect(await strips.nth(1).locator('.fdr-val').innerText()).toBe('−∞ dB');
    for (const key of ['End', 'ArrowUp', 'Home']) {
      await settle();
      await page.keyboard.press(key);
    }
    await expect.poll(() => levels(volumes, cards[1]!.id)).toEqual([0, 100, 100, 0]);
    // The card shows the same level at once.
    expect(await page.locator(`#px-card-${cards[1]!.id} .volval`).innerText()).toBe('0');
    await context.close();
  });

  test('a level above 100 from a faulty zone shows as 100 on the card and the fader; the row is a named group', async () => {
    const { page, backend, strips, context } = await open();
    expect(await page.getByRole('group', { name: 'Mixer' }).count()).toBe(1);
    await sendStatus(backend, status(cards[0]!, { state: 'PLAYING', volume: 150 }));
    const body = strips.nth(0).locator('.fdr-body');
    await expect.poll(() => body.getAttribute('aria-valuenow')).toBe('100');
    expect(await strips.nth(0).locator('.fdr-val').innerText()).toBe('0 dB');
    // The cap stays on its travel: at the top, not above the fader.
    const travel = (await body.boundingBox())!;
    expect((await body.locator('.fdr-cap').boundingBox())!.y).toBeGreaterThanOrEqual(travel.y);
    const card = page.locator(`#px-card-${cards[0]!.id}`);
    expect(await card.locator('.volval').innerText()).toBe('100');
    expect(await card.locator('input.vol').inputValue()).toBe('100');
    await context.close();
  });

  test('a drag follows the pointer, sends at most one level per 120 ms, and always the final one', async () => {
    const { page, backend, strips, volumes, context } = await open();
    const body = strips.nth(0).locator('.fdr-body');
    const box = (await body.boundingBox())!;
    const x = box.x + box.width / 2;
    await page.mouse.move(x, box.y + box.height - 12);
    const dragStart = Date.now();
    await page.mouse.down();
    for (let i = 0; i <= 40; i++) {
      await page.mouse.move(x, box.y + box.height - 12 - (i / 40) * (box.height - 30));
      if (i === 20) {
        // Reports from the zone during the drag do not move the cap.
        const cap = await body.evaluate((el) => el.style.getPropertyValue('--cap-top'));
        await sendStatus(backend, status(cards[0]!, { state: 'PLAYING', volume: 3 }));
        expect(await body.evaluate((el) => el.style.getPropertyValue('--cap-top'))).toBe(cap);
      }
    }
    await page.mouse.up();
    const final = Number(await body.getAttribute('aria-valuenow'));
    await expect.poll(() => levels(volumes, cards[0]!.id).at(-1), { timeout: 3000 }).toBe(final);
    await settle();
    const sends = volumes.filter(([, a]) => a.id === cards[0]!.id).length;
    // The spacing itself is checked exactly by the model's tests; here, whatever the bridge's latency, the sends
    // stay rationed: at most one per 120 ms of the whole drag, far fewer than the pointer moves.
    expect(sends).toBeLessThanOrEqual(Math.ceil((Date.now() - dragStart) / 120) + 1);
    expect(sends).toBeLessThan(41);
    expect(final).toBeGreaterThan(60);
    await context.close();
  });
});
