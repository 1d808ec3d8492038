// The player card in the page: its states, the browser and takes, transport, level, mute, seek and grouping, driven
// through the test bridge as the host would drive it.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { type AppRun, openApp, waitForShell } from './harness/app';
import { launchBrowser } from './harness/browser';
import { type SavedCardSeed, argsOf, cardLocator, household, item, offlineStatus, sendStatus, status, zone } from './harness/surface';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const studio: SavedCardSeed = { id: '11111111-1111-4111-8111-111111111111', name: 'Studio', ip: '10.0.0.2', zone: 'Studio' };
const foyer: SavedCardSeed = { id: '22222222-2222-4222-8222-222222222222', name: 'Foyer', ip: '10.0.0.3', zone: 'Foyer' };
const zones = [zone('Foyer', '10.0.0.3'), zone('Studio', '10.0.0.2'), zone('Bar', '10.0.0.4')];
const favourites = [
  item({ id: 'FV:2/1', title: 'Morning Show', artist: 'Radio One', uri: 'radio://one' }),
  item({ id: 'FV:2/2', title: 'Jingle', artist: 'Station', uri: 'x-file://jingle.mp3', durationMs: 12_000 }),
];
const playlist = item({ id: 'SQ:4', title: 'Evening', artist: '', uri: 'file:///savedqueues.rsq#4', isContainer: true });
const tracks = [1, 2, 3].map((n) => item({ id: `SQ:4/${n}`, title: `Track ${n}`, artist: 'Band', uri: `x-file://t${n}.mp3`, durationMs: 200_000 }));

async function open(cards: SavedCardSeed[] = [studio, foyer]): Promise<AppRun & { card: ReturnType<typeof cardLocator> }> {
  const run = await openApp(browser, {
    script: household({ cards, zones, favourites, playlists: [playlist], tracks: { 'SQ:4': tracks } }),
  });
  await waitForShell(run.page);
  return { ...run, card: cardLocator(run.page, studio.id) };
}

const badge = (page: Page, id = studio.id) => cardLocator(page, id).locator('.state');
const lines = (page: Page) => cardLocator(page, studio.id).locator('.lines > div').allInnerTexts();

describe('a card through its states', () => {
  test('connecting, offline, stopped, playing, radio, and a follower spine', async () => {
    const { page, backend, card, context } = await open();
    expect(await badge(page).innerText()).toBe('…');
    expect(await card.locator('.notice').innerText()).toContain('Connecting…');
    expect(await card.locator('.now, .controls, .tabbar').count()).toBe(0);

    await sendStatus(backend, offlineStatus(studio));
    await expect.poll(() => badge(page).innerText()).toBe('OFFLINE');
    expect(await card.getAttribute('class')).toContain('offline');
    expect(await card.evaluate((el) => getComputedStyle(el).opacity)).toBe('0.72');
    expect(await card.locator('.notice').innerText()).toContain('The speaker at 10.0.0.2 did not answer.');

    await sendStatus(backend, status(studio, { state: 'STOPPED' }));
    await expect.poll(() => badge(page).innerText()).toBe('STOPPED');
    expect(await lines(page)).toEqual(['Nothing playing', '', '']);
    // The first answer of the zone fills the Favourites tab without a click.
    await expect.poll(() => card.locator('.row .rtitle').allInnerTexts()).toEqual(['Morning Show', 'Jingle']);

    await sendStatus(backend, status(studio, { state: 'PLAYING', title: 'Blue', artist: 'Band', album: 'Record', durationMs: 215_500, positionMs: 60_000 }));
    await expect.poll(() => badge(page).innerText()).toBe('PLAYING');
    expect(await badge(page).evaluate((el) => getComputedStyle(el).color)).toBe('rgb(239, 68, 68)');
    expect(await lines(page)).toEqual(['Blue', 'Band', 'Record']);
    const seek = card.locator('input.seek');
    expect(await seek.getAttribute('max')).toBe('215500');
    expect(await seek.isDisabled()).toBe(false);
    expect(await card.locator('.time').last().innerText()).toBe('3:35');
    expect(await card.locator('.tx.big').getAttribute('aria-label')).toBe('Pause');

    await sendStatus(backend, status(studio, { state: 'PLAYING', title: 'Radio One', artist: 'Now: the news', durationMs: 0, positionMs: 5_000 }));
    await expect.poll(() => lines(page)).toEqual(['Radio One', 'Now: the news', '']);
    expect(await seek.isDisabled()).toBe(true);
    expect(await card.locator('.time').last().innerText()).toBe('—');
    // The elapsed time of a stream still counts while it plays.
    const elapsed = await card.locator('.time').first().innerText();
    await expect.poll(() => card.locator('.time').first().innerText(), { timeout: 5000 }).not.toBe(elapsed);

    await sendStatus(backend, status(studio, { state: 'PLAYING', coordinatorUuid: 'RINCON_BAR' }));
    const spine = page.locator('button.spine');
    await spine.waitFor();
    expect(await card.count()).toBe(0);
    expect((await spine.innerText()).replace(/\s+/g, ' ')).toContain('Studio');
    await expect.poll(async () => (await spine.getAttribute('title')) ?? '').toContain('Grouped with Bar');
    expect((await spine.boundingBox())!.width).toBeCloseTo(40, 0);
    await spine.click();
    await expect.poll(() => argsOf(backend, 'sonos_leave_group')).toEqual([{ id: studio.id }]);

    // The browser kept its list through the spine.
    await sendStatus(backend, status(studio, { state: 'STOPPED' }));
    await card.waitFor();
    // Polled: a card just mounted skips its contents (content-visibility) until its first layout.
    await expect.poll(() => card.locator('.row .rtitle').allInnerTexts()).toEqual(['Morning Show', 'Jingle']);
    await context.close();
  });

  test('a card without a zone', async () => {
    const { page, context } = await open([{ ...studio, ip: '', zone: '' }]);
    expect(await badge(page).innerText()).toBe('—');
    expect(await cardLocator(page, studio.id).locator('.notice').innerText()).toContain('No zone assigned');
    await context.close();
  });
});

describe('takes', () => {
  test('load a favourite, see it armed beside what is on air, pause leaves it armed, play starts it', async () => {
    const { page, backend, card, context } = await open();
    await sendStatus(backend, status(studio, { state: 'PLAYING', title: 'Other song', artist: 'X', durationMs: 100_000 }));
    const jingle = card.locator('.row', { hasText: 'Jingle' });
    await jingle.locator('.rowmeta').click();
    await expect.poll(() => badge(page).innerText()).toBe('LOADED');
    expect(await badge(page).evaluate((el) => getComputedStyle(el).color)).toBe('rgb(22, 163, 74)');
    expect(await jingle.locator('.rowmeta').getAttribute('aria-pressed')).toBe('true');
    expect(await lines(page)).toEqual(['Jingle', 'Station', '▶ Other song']);
    expect(await card.locator('.onair').evaluate((el) => getComputedStyle(el).color)).toBe('rgb(239, 68, 68)');
    // Nothing was sent to the zone by loading; the take was saved with the card.
    expect(argsOf(backend, 'sonos_play_item')).toEqual([]);
    await expect
      .poll(() => argsOf(backend, 'save_settings').map((a) => JSON.stringify(a)).join())
      .toContain('"loaded":{"item":{"id":"FV:2/2"');

    await card.locator('.tx.big').click();
    await expect.poll(() => argsOf(backend, 'sonos_transport')).toEqual([{ id: studio.id, action: 'pause' }]);
    expect(await badge(page).innerText()).toBe('LOADED');

    await sendStatus(backend, status(studio, { state: 'PAUSED_PLAYBACK', title: 'Other song' }));
    await expect.poll(() => card.locator('.tx.big').getAttribute('aria-label')).toBe('Play');
    await card.locator('.tx.big').click();
    await expect
      .poll(() => argsOf(backend, 'sonos_play_item'))
      .toEqual([{ id: studio.id, uri: 'x-file://jingle.mp3', metadata: '<DIDL-Lite/>', track: 0, mode: { automation: false, randomize: false } }]);
    expect(await badge(page).innerText()).toBe('PAUSED_PLAYBACK');
    await context.close();
  });

  test('open a playlist, pick its third track, start it', async () => {
    const { page, backend, card, context } = await open();
    await sendStatus(backend, status(studio));
    await card.locator('.tab', { hasText: 'Playlists' }).click();
    await card.locator('.row', { hasText: 'Evening' }).locator('.rowmeta').click();
    await expect.poll(() => card.locator('.row .rtitle').allInnerTexts()).toEqual(['Track 1', 'Track 2', 'Track 3']);
    expect(await card.locator('.backrow').innerText()).toBe('← Evening');
    expect(await card.locator('.row.loaded .rtitle').allInnerTexts()).toEqual(['Track 1']);
    expect(await badge(page).innerText()).toBe('LOADED');
    await card.locator('.row', { hasText: 'Track 3' }).locator('.rowmeta').click();
    await expect.poll(() => card.locator('.row.loaded .rtitle').allInnerTexts()).toEqual(['Track 3']);
    expect(await lines(page)).toEqual(['Track 3', 'Band', 'Evening']);
    await card.locator('.tx.big').click();
    await expect
      .poll(() => argsOf(backend, 'sonos_play_item'))
      .toEqual([{ id: studio.id, uri: 'x-file://t3.mp3', metadata: '<DIDL-Lite/>', track: 0, mode: { automation: false, randomize: false } }]);
    await context.close();
  });

  test('search sends the trimmed text; blank search sends nothing', async () => {
    const { backend, card, context } = await open();
    await sendStatus(backend, status(studio));
    await card.locator('.tab', { hasText: 'Search' }).click();
    const field = card.locator('input.search');
    await field.fill('   ');
    await field.press('Enter');
    expect(await card.locator('.status').innerText()).toBe('Type something and press Enter.');
    await field.fill('  jin ');
    await field.press('Enter');
    await expect.poll(() => card.locator('.row .rtitle').allInnerTexts()).toEqual(['Jingle']);
    expect(argsOf(backend, 'sonos_browse').filter((a) => a.kind === 'search')).toEqual([
      { id: studio.id, kind: 'search', arg: 'jin', refresh: false },
    ]);
    expect(await field.inputValue()).toBe('  jin ');
    await context.close();
  });
});

describe('level, mute and seek', () => {
  test('the level slider sends once when released, mute flips, seek sends whole seconds once', async () => {
    const { page, backend, card, context } = await open();
    await sendStatus(backend, status(studio, { state: 'PLAYING', title: 'Blue', durationMs: 215_500, positionMs: 60_000, volume: 30 }));
    const vol = card.locator('input.vol');
    await vol.waitFor();
    expect(await card.locator('.volval').innerText()).toBe('30');

    const box = (await vol.boundingBox())!;
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(box.x + box.width * (0.3 + i * 0.04), box.y + box.height / 2);
    // A status arriving mid-drag does not move the held value.
    await sendStatus(backend, status(studio, { state: 'PLAYING', title: 'Blue', durationMs: 215_500, positionMs: 61_000, volume: 12 }));
    const held = await card.locator('.volval').innerText();
    expect(Number(held)).toBeGreaterThan(60);
    expect(argsOf(backend, 'sonos_set_volume')).toEqual([]);
    await page.mouse.up();
    await expect.poll(() => argsOf(backend, 'sonos_set_volume')).toEqual([{ id: studio.id, volume: Number(held) }]);
    expect(await card.locator('.volval').innerText()).toBe(held);

    // A key press commits at once.
    await vol.focus();
    await vol.press('ArrowLeft');
    await expect.poll(() => argsOf(backend, 'sonos_set_volume').at(-1)).toEqual({ id: studio.id, volume: Number(held) - 1 });

    await card.locator('.mute').click();
    await expect.poll(() => argsOf(backend, 'sonos_set_mute')).toEqual([{ id: studio.id, mute: true }]);
    expect(await card.locator('.mute').getAttribute('aria-label')).toBe('Unmute');

    const seek = card.locator('input.seek');
    const sbox = (await seek.boundingBox())!;
    await page.mouse.move(sbox.x + sbox.width * 0.2, sbox.y + sbox.height / 2);
    await page.mouse.down();
    await page.mouse.move(sbox.x + sbox.width * 0.5, sbox.y + sbox.height / 2, { steps: 8 });
    expect(argsOf(backend, 'sonos_seek')).toEqual([]);
    await page.mouse.up();
    await expect.poll(() => argsOf(backend, 'sonos_seek').length).toBe(1);
    const at = argsOf(backend, 'sonos_seek')[0]!.positionMs as number;
    expect(at % 1000).toBe(0);
    expect(at).toBeGreaterThan(90_000);
    expect(at).toBeLessThan(125_000);
    await context.close();
  });

  test('a release that the web view reports without a change lets go of the held level, sending nothing', async () => {
    const { backend, card, context } = await open();
    await sendStatus(backend, status(studio, { volume: 30 }));
    const vol = card.locator('input.vol');
    await vol.waitFor();
    // Dragged away and back to where it started: input events only, then the release, and no change event.
    await vol.evaluate((el: HTMLInputElement) => {
      el.value = '70';
      el.dispatchEvent(new Event('input', { bubbles: true }));
      el.value = '30';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await sendStatus(backend, status(studio, { volume: 41 }));
    expect(await card.locator('.volval').innerText()).toBe('30');
    await vol.dispatchEvent('pointerup');
    await sendStatus(backend, status(studio, { volume: 44 }));
    await expect.poll(() => card.locator('.volval').innerText()).toBe('44');
    expect(argsOf(backend, 'sonos_set_volume')).toEqual([]);
    await context.close();
  });
});

describe('grouping', () => {
  test('the menu re-reads the zones, lists leaders only, and picking one turns the card into a spine at once', async () => {
    const { page, backend, card, context } = await open();
    await sendStatus(backend, status(studio));
    await sendStatus(backend, status(foyer));
    const discoversBefore = backend.callsOf('sonos_discover').length;
    await card.locator('.gkebab').click();
    await expect.poll(() => backend.callsOf('sonos_discover').length).toBe(discoversBefore + 1);
    expect(await card.locator('.gitem').allInnerTexts()).toEqual(['Foyer', 'Bar']);
    // A press inside the card keeps the menu; a press on another card closes it.
    await card.locator('.cover').dispatchEvent('mousedown');
    expect(await card.locator('.gpanel').count()).toBe(1);
    await cardLocator(page, foyer.id).locator('.name').click();
    expect(await card.locator('.gpanel').count()).toBe(0);

    await card.locator('.gkebab').click();
    await card.locator('.gitem', { hasText: 'Bar' }).click();
    await page.locator('button.spine').waitFor();
    expect(argsOf(backend, 'sonos_group_join')).toEqual([{ uuid: 'RINCON_STUDIO', targetUuid: 'RINCON_BAR' }]);
    await context.close();
  });
});
