// The card strip's layout, and the remote commands and snapshots acting on the cards by number.
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { PushSnapshot } from '../src/lib/bridge/types';
import { openApp, waitForShell } from './harness/app';
import { launchBrowser } from './harness/browser';
import { type SavedCardSeed, argsOf, household, item, sendStatus, status, zone } from './harness/surface';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const seeds = (n: number, withZone = true): SavedCardSeed[] =>
  Array.from({ length: n }, (_, i) => {
    const hex = (i + 1).toString(16).padStart(12, '0');
    return {
      id: `00000000-0000-4000-8000-${hex}`,
      name: `Card ${i + 1}`,
      ip: withZone ? `10.0.${Math.floor(i / 200)}.${(i % 200) + 2}` : '',
      zone: withZone ? `Zone ${i + 1}` : '',
    };
  });

async function openWith(cards: SavedCardSeed[], extra: Parameters<typeof household>[0] = {}) {
  const run = await openApp(browser, { script: household({ cards, ...extra }) });
  await waitForShell(run.page);
  return run;
}

const widths = (page: import('playwright-core').Page) =>
  page.locator('.strip > .card, .strip > .spine').evaluateAll((els) => els.map((el) => el.getBoundingClientRect().width));

describe('the strip', () => {
  test.each([
    { n: 1, scrolls: false },
    { n: 4, scrolls: false },
    { n: 5, scrolls: true },
  ])('$n card(s) at 1280 px: scrolls $scrolls, cards within 300..640 px', async ({ n, scrolls }) => {
    const { page, context } = await openWith(seeds(n));
    const strip = page.locator('.strip').first();
    await expect.poll(() => page.locator('.strip > .card').count()).toBe(n);
    const w = await widths(page);
    for (const width of w) {
      expect(width).toBeGreaterThanOrEqual(300);
      expect(width).toBeLessThanOrEqual(640);
    }
    if (n === 1) expect(w[0]).toBe(640);
    expect(await strip.evaluate((el) => el.scrollWidth > el.clientWidth)).toBe(scrolls);
    await context.close();
  });

  test('a spine is 40 px and the cards beside it grow into the room', async () => {
    const cards = seeds(3);
    const { page, backend, context } = await openWith(cards);
    const before = await widths(page);
    await sendStatus(backend, status(cards[1]!, { coordinatorUuid: 'RINCON_X' }));
    await page.locator('.strip > .spine').waitFor();
    const after = await widths(page);
    expect(after[1]).toBeCloseTo(40, 0);
    expect(after[0]).toBeGreaterThan(before[0]!);
    await context.close();
  });

  test('99 cards, every one live, in order, scrolling sideways only', async () => {
    const cards = seeds(99);
    const { page, backend, context } = await openWith(cards, { favourites: [item()] });
    for (const card of cards) await sendStatus(backend, status(card, { state: 'PLAYING', title: card.name, volume: 20 }));
    const names = page.locator('.strip > .card .chead .name');
    await expect.poll(() => names.count()).toBe(99);
    // Cards out of view are not rendered (content-visibility), so read their text, not their rendering.
    expect(await names.nth(0).textContent()).toBe('Card 1');
    expect(await names.nth(98).textContent()).toBe('Card 99');
    const strip = page.locator('.strip').first();
    const size = await strip.evaluate((el) => ({ sw: el.scrollWidth, cw: el.clientWidth, sh: el.scrollHeight, ch: el.clientHeight }));
    expect(size.sw).toBeGreaterThan(99 * 300);
    expect(size.sh).toBe(size.ch);
    await page.locator('#px-card-' + cards[98]!.id).scrollIntoViewIfNeeded();
    await expect.poll(() => page.locator('#px-card-' + cards[98]!.id + ' .state').innerText()).toBe('PLAYING');
    // Card 99 is addressed by its number.
    await backend.emit('udp-command', { action: 'stop', player: 99 });
    await expect.poll(() => argsOf(backend, 'sonos_transport')).toEqual([{ id: cards[98]!.id, action: 'stop' }]);
    await context.close();
  });

  test('a card out of view keeps its form live and is current before it is scrolled into sight', async () => {
    const cards = seeds(12);
    const { page, backend, context } = await openWith(cards);
    for (const card of cards) await sendStatus(backend, status(card, { state: 'PLAYING', title: 'First' }));
    const far = cards[11]!;
    const title = page.locator(`#px-card-${far.id} .l1`);
    await expect.poll(() => title.textContent()).toBe('First');

    // Seen from elsewhere, even far out of view: a follower is a spine at once, an unreachable zone dims its card.
    await sendStatus(backend, status(cards[10]!, { coordinatorUuid: 'RINCON_ZONE 1' }));
    await sendStatus(backend, status(cards[9]!, { online: false, state: '', volume: -1 }));
    await sendStatus(backend, status(cards[9]!, { online: false, state: '', volume: -1 }));
    await expect.poll(() => page.locator('.strip > .spine').count()).toBe(1);
    await expect.poll(() => page.locator(`#px-card-${cards[9]!.id}`).evaluate((el) => el.classList.contains('offline'))).toBe(true);

    await sendStatus(backend, status(far, { state: 'STOPPED', title: 'Second', volume: 44 }));
    // Scrolled to just short of the strip's right edge, the card is not in sight yet, and already shows the latest.
    const strip = page.locator('.strip').first();
    await strip.evaluate((el, id) => {
      const card = document.getElementById(id)!;
      el.scrollLeft += card.getBoundingClientRect().left - el.getBoundingClientRect().right - 150;
    }, `px-card-${far.id}`);
    await expect.poll(() => title.textContent()).toBe('Second');
    const left = await page.locator(`#px-card-${far.id}`).evaluate((el) => el.getBoundingClientRect().left);
    expect(left).toBeGreaterThan(await strip.evaluate((el) => el.getBoundingClientRect().right));
    expect(await page.locator(`#px-card-${far.id} .state`).textContent()).toBe('STOPPED');
    expect(await page.locator(`#px-card-${far.id} .volval`).textContent()).toBe('44');
    await context.close();
  });

  test('an empty strip cannot happen after start: a missing set becomes one new card given the first zone', async () => {
    const { page, backend, context } = await openWith([], { zones: [zone('Kitchen', '10.0.0.5')] });
    await expect.poll(() => page.locator('.strip > .card .name').allInnerTexts()).toEqual(['Kitchen']);
    const players = argsOf(backend, 'sonos_set_players').at(-1)!.players as { ip: string }[];
    expect(players.map((p) => p.ip)).toEqual(['10.0.0.5']);
    await context.close();
  });
});

describe('remote commands and snapshots', () => {
  test('PLAY01 starts the armed take of card 1; a surface level write moves card and pushes at once', async () => {
    const cards = seeds(2);
    cards[0]!.loaded = { item: item({ uri: 'radio://one', title: 'Morning Show' }), started: false };
    const { page, backend, warnings, context } = await openWith(cards, { favourites: [item({ uri: 'radio://one' })] });

    // The first push after mount has no players; the restored cards follow.
    const pushes = () => argsOf(backend, 'ws_api_push').map((a) => a.snapshot as PushSnapshot);
    await expect.poll(() => pushes().length).toBeGreaterThan(1);
    expect(pushes()[0]).toEqual({ players: [] });
    await expect.poll(() => pushes().at(-1)!.players.map((p) => [p.name, p.sel, p.favorites])).toEqual([
      ['Card 1', 1, 1],
      ['Card 2', 0, 1],
    ]);

    await backend.emit('udp-command', { action: 'play', player: 1 });
    await expect.poll(() => argsOf(backend, 'sonos_play_item').map((a) => a.uri)).toEqual(['radio://one']);
    await backend.emit('udp-command', { action: 'play', player: 3 });
    await expect.poll(() => warnings).toContain('udp: no card 3 — ignoring play');

    // Before the zone reported, a level write is refused; after its first reading it is carried out.
    await backend.emit('ws-api:set', { player: 2, key: 'volume', value: 70 });
    await expect.poll(() => warnings.some((w) => w.startsWith('ws-api: card 2 has no reading'))).toBe(true);
    await sendStatus(backend, status(cards[1]!, { volume: 25 }));
    await expect.poll(() => pushes().some((s) => s.players[1]?.justConnected === true && s.players[1].volume === 25)).toBe(true);
    await backend.emit('ws-api:set', { player: 2, key: 'volume', value: 70 });
    await expect.poll(() => argsOf(backend, 'sonos_set_volume')).toEqual([{ id: cards[1]!.id, volume: 70 }]);
    await expect.poll(() => page.locator(`#px-card-${cards[1]!.id} .volval`).innerText()).toBe('70');
    await expect.poll(() => pushes().at(-1)!.players[1]!.volume).toBe(70);

    // sel arms a favourite without playing it.
    await backend.emit('ws-api:set', { player: 2, key: 'sel', value: 1 });
    await expect.poll(() => page.locator(`#px-card-${cards[1]!.id} .state`).innerText()).toBe('LOADED');
    expect(argsOf(backend, 'sonos_play_item')).toHaveLength(1);
    await context.close();
  });
});
