// The drawer and dialog frames on the fixture page: focus trap, Escape, pointer closing, the About chain, and
// the theme and language switching in place.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { inject } from 'vitest';
import { launchBrowser, newPage } from './harness/browser';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

async function fixture(): Promise<Page> {
  const { page } = await newPage(browser);
  await page.goto(`${inject('baseUrl')}/fixture/index.html`);
  await page.waitForSelector('#open-mixed');
  return page;
}

const focusedId = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    return el.id || el.getAttribute('aria-label') || el.className || el.tagName.toLowerCase();
  });
const closes = (page: Page) => page.evaluate(() => (window as unknown as { fixture: { closes(): Record<string, number> } }).fixture.closes());

async function openFrame(page: Page, name: string, frameLabel: string) {
  await page.click(`#open-${name}`);
  await page.waitForSelector(`[role="dialog"][aria-label="${frameLabel}"]`);
}

async function frameGone(page: Page, frameLabel: string) {
  await page.waitForSelector(`[role="dialog"][aria-label="${frameLabel}"]`, { state: 'detached' });
}

describe('focus trap', () => {
  test('Tab and Shift+Tab wrap around the controls that can take focus, skipping the others', async () => {
    const page = await fixture();
    await openFrame(page, 'mixed', 'Mixed');
    // The close button comes first; disabled, hidden, inert and div[tabindex=-1] are skipped, the frame is a stop.
    expect(await focusedId(page)).toBe('Close');
    const forward: string[] = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      forward.push(await focusedId(page));
    }
    expect(forward).toEqual(['m-first', 'm-input', 'm-frame', 'm-link']);
    await page.keyboard.press('Shift+Tab');
    expect(await focusedId(page)).toBe('m-frame');
    await page.locator('.drawer .x').focus();

    // A button with tabindex -1 still counts as the last control.
    await page.keyboard.press('Shift+Tab');
    expect(await focusedId(page)).toBe('m-last');
    await page.keyboard.press('Tab');
    expect(await focusedId(page)).toBe('Close');
    await page.close();
  });

  test('from the frame itself, Tab goes to the first control and Shift+Tab to the last', async () => {
    const page = await fixture();
    await openFrame(page, 'mixed', 'Mixed');
    const drawer = page.locator('.drawer');
    await drawer.focus();
    await page.keyboard.press('Tab');
    expect(await focusedId(page)).toBe('Close');
    await drawer.focus();
    await page.keyboard.press('Shift+Tab');
    expect(await focusedId(page)).toBe('m-last');
    await page.close();
  });

  test('a frame with nothing to focus keeps focus on itself', async () => {
    const page = await fixture();
    await openFrame(page, 'empty', 'Empty');
    // Remove the only control: the trap recomputes on every key press.
    await page.evaluate(() => document.querySelector('.drawer .x')!.remove());
    await page.locator('.drawer').focus();
    for (const key of ['Tab', 'Shift+Tab', 'Tab']) {
      await page.keyboard.press(key);
      expect(await page.evaluate(() => document.activeElement?.classList.contains('drawer'))).toBe(true);
    }
    await page.close();
  });

  test('focus moved outside by a script is pulled back to the first control', async () => {
    const page = await fixture();
    await openFrame(page, 'mixed', 'Mixed');
    await page.keyboard.press('Tab');
    expect(await focusedId(page)).toBe('m-first');
    await page.evaluate(() => document.getElementById('beneath')!.focus());
    expect(await focusedId(page)).toBe('Close');
    await page.close();
  });

  test('a trap under the top one ignores Tab; closing the top gives focus back down the stack', async () => {
    const page = await fixture();
    await openFrame(page, 'mixed', 'Mixed');
    await page.keyboard.press('Tab');
    expect(await focusedId(page)).toBe('m-first');
    // The dialog opens above the drawer (the test reaches the button beneath by script).
    await page.evaluate(() => document.getElementById('open-dialog')!.click());
    await page.waitForSelector('.backdrop');
    expect(await focusedId(page)).toBe('Close');
    await page.keyboard.press('Tab');
    expect(await focusedId(page)).toBe('d-button');
    await page.keyboard.press('Tab');
    expect(await focusedId(page)).toBe('Close');

    await page.keyboard.press('Escape'); // plain frames close on every Escape: both go
    await frameGone(page, 'Dialog');
    await frameGone(page, 'Mixed');
    expect(await closes(page)).toEqual({ dialog: 1, mixed: 1 });
    expect(await focusedId(page)).toBe('open-mixed');
    await page.close();
  });

  test('About, then Credits, then closing both leaves focus where it was before About', async () => {
    const page = await fixture();
    await page.focus('#open-about');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[aria-label="About"]');
    await page.click('#a-credits');
    await page.waitForSelector('[aria-label="Credits"]');
    await frameGone(page, 'About');
    expect(await focusedId(page)).toBe('Close');

    await page.keyboard.press('Escape'); // Credits closes and About opens again in the same instant
    await page.waitForSelector('[aria-label="About"]');
    await frameGone(page, 'Credits');
    expect(await page.evaluate(() => document.activeElement?.closest('[role="dialog"]')?.getAttribute('aria-label'))).toBe('About');

    await page.keyboard.press('Escape');
    await frameGone(page, 'About');
    expect(await focusedId(page)).toBe('open-about');
    await page.close();
  });

  test('a return target that left the document receives nothing', async () => {
    const page = await fixture();
    await page.focus('#open-plain');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[aria-label="Plain"]');
    await page.evaluate(() => document.getElementById('open-plain')!.remove());
    await page.keyboard.press('Escape');
    await frameGone(page, 'Plain');
    expect(await focusedId(page)).toBe('body');
    await page.close();
  });
});

describe('closing', () => {
  test('Escape: a guarded drawer stays open when an inner control took the key; a plain one always closes', async () => {
    const page = await fixture();
    await openFrame(page, 'guarded', 'Guarded');
    await page.focus('#g-eats-escape');
    await page.keyboard.press('Escape');
    await page.waitForTimeout(300);
    expect(await page.locator('[aria-label="Guarded"]').count()).toBe(1);
    await page.focus('#g-plain');
    await page.keyboard.press('Escape');
    await frameGone(page, 'Guarded');

    await openFrame(page, 'plain', 'Plain');
    await page.focus('#p-eats-escape');
    await page.keyboard.press('Escape');
    await frameGone(page, 'Plain');
    expect(await closes(page)).toEqual({ guarded: 1, plain: 1 });
    await page.close();
  });

  test('a click on the dimmed page beside a drawer closes it, and so does its close button', async () => {
    const page = await fixture();
    await openFrame(page, 'mixed', 'Mixed');
    await page.mouse.click(100, 400);
    await frameGone(page, 'Mixed');
    await openFrame(page, 'mixed', 'Mixed');
    await page.click('.drawer .x');
    await frameGone(page, 'Mixed');
    expect(await closes(page)).toEqual({ mixed: 2 });
    await page.close();
  });

  test('a dialog closes on a click around its box, not on one inside it, margins included', async () => {
    const page = await fixture();
    await openFrame(page, 'dialog', 'Dialog');
    const box = (await page.locator('.dialog').boundingBox())!;
    await page.mouse.click(box.x + 4, box.y + box.height - 4); // the box's empty corner
    await page.click('#d-body');
    await page.waitForTimeout(100);
    expect(await closes(page)).toEqual({});
    await page.mouse.click(box.x - 10, box.y + 10); // the darkened area
    await frameGone(page, 'Dialog');
    expect(await closes(page)).toEqual({ dialog: 1 });
    await page.close();
  });

  test('a closing drawer is inert while it leaves', async () => {
    const page = await fixture();
    await openFrame(page, 'mixed', 'Mixed');
    // Read in the same task as the click, once the page's own microtasks have updated the DOM: no frame can have
    // run, so the leave transition cannot have ended yet however slow the machine.
    const inertWhileLeaving = await page.evaluate(async () => {
      (document.querySelector('.drawer .x') as HTMLElement).click();
      for (let i = 0; i < 3; i++) await Promise.resolve();
      const drawer = document.querySelector('.drawer') as HTMLElement | null;
      return drawer === null ? 'gone' : [drawer.inert, (document.querySelector('.overlay') as HTMLElement).inert];
    });
    expect(inertWhileLeaving).toEqual([true, true]);
    await frameGone(page, 'Mixed');
    await page.close();
  });
});

describe('look and language', () => {
  test('theme, mode and language change in place: open frames and typed text stay', async () => {
    const page = await fixture();
    const colours = () =>
      page.evaluate(() => {
        const s = getComputedStyle(document.getElementById('swatch')!);
        return [s.backgroundColor, getComputedStyle(document.body).backgroundColor];
      });
    const before = await colours();
    await openFrame(page, 'mixed', 'Mixed');
    await page.fill('#m-input', 'typed');
    await page.evaluate(() => {
      for (const id of ['theme-soller', 'toggle-mode', 'locale-de']) document.getElementById(id)!.click();
    });
    await expect.poll(() => page.locator('#m-input').evaluate((el) => el.parentElement!.textContent!.trim())).toBe('Name');
    expect(await page.inputValue('#m-input')).toBe('typed');
    expect(await page.locator('.drawer .x').getAttribute('aria-label')).toBe('Schließen');
    expect(await page.locator('#swatch').textContent()).toBe('Alle Zonen, eine Oberfläche');
    const after = await colours();
    expect(after[0]).not.toBe(before[0]);
    expect(after[1]).not.toBe(before[1]);
    expect(await page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.mode, document.documentElement.lang])).toEqual(['soller', 'light', 'de']);
    await page.close();
  });
});

describe('toasts', () => {
  test('stack oldest on top in the corner, above a drawer, and let clicks through between them', async () => {
    const page = await fixture();
    await page.evaluate(() => {
      const f = (window as unknown as { fixture: { toast(m: string, k?: string, ms?: number): void } }).fixture;
      f.toast('first', 'error', 60_000);
      f.toast('second', 'success', 60_000);
      f.toast('third <b>bold</b>', 'whatever', 60_000);
    });
    const toasts = page.locator('.toaster .toast');
    await expect.poll(() => toasts.count()).toBe(3);
    expect(await toasts.locator('.msg').allTextContents()).toEqual(['first', 'second', 'third <b>bold</b>']);
    expect(await toasts.evaluateAll((els) => els.map((el) => el.className.split(' ').filter((c: string) => c !== 'toast' && !c.startsWith('svelte-'))))).toEqual([
      ['error'],
      ['success'],
      ['whatever'],
    ]);
    const dots = await toasts.locator('.dot').evaluateAll((els) => els.map((el) => getComputedStyle(el).backgroundColor));
    expect(dots.slice(0, 2)).toEqual(['rgb(220, 38, 38)', 'rgb(22, 163, 74)']);

    // Toasts sit above an open drawer.
    await openFrame(page, 'mixed', 'Mixed');
    const topmost = await page.evaluate(() => {
      const r = document.querySelector('.toaster .toast')!.getBoundingClientRect();
      return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest('.toast') !== null;
    });
    expect(topmost).toBe(true);
    await page.keyboard.press('Escape');
    await frameGone(page, 'Mixed');

    // A click in the gap between two toasts reaches the button beneath; a click on a toast does nothing.
    const [a, b] = [(await toasts.nth(0).boundingBox())!, (await toasts.nth(1).boundingBox())!];
    const gapY = (a.y + a.height + b.y) / 2;
    await page.mouse.click(a.x + a.width / 2, gapY);
    await page.mouse.click(a.x + a.width / 2, a.y + a.height / 2);
    expect(await page.evaluate(() => (window as unknown as { fixture: { beneathClicks(): number } }).fixture.beneathClicks())).toBe(1);
    expect(await toasts.count()).toBe(3);
    await page.close();
  });
});
