// Screenshots of About, Credits, the EULA in German, the feedback form with a toast over it, and the update cell in
// each of its looks, for review, each with what it shows checked.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { de } from '../src/lib/i18n/locale/messages/de';
import { en } from '../src/lib/i18n/locale/messages/en';
import { openApp, settleForScreenshot, waitForShell } from './harness/app';
import { launchBrowser } from './harness/browser';
import { type FakeBackend, Rejection } from './harness/test-bridge';

const OUT = resolve(import.meta.dirname, '../../test-output/web');

let browser: Browser;
beforeAll(async () => {
  mkdirSync(OUT, { recursive: true });
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

async function open(mode: 'light' | 'dark', locale = 'en', script?: (b: FakeBackend) => void) {
  const run = await openApp(browser, {
    storage: { 'rzn.mode': mode, 'rzn.locale': locale },
    script: (b) => {
      b.on('machine_serial', () => 'TAMX0123456789abcdef01234567');
      script?.(b);
    },
  });
  await waitForShell(run.page);
  await settleForScreenshot(run.page);
  return run;
}

async function menu(page: Page, index: number): Promise<void> {
  await page.locator('#px-topbar .trigger[aria-haspopup="menu"]').click();
  await page.locator('#px-topbar [role=menuitem]').nth(index).click();
}

async function shot(page: Page, name: string): Promise<void> {
  // The drawers slide in with scripted animations, which the transition-freezing style does not reach.
  await page.waitForFunction(() => document.getAnimations().length === 0);
  await page.screenshot({ path: resolve(OUT, `${name}.png`) });
}

test('About, Credits and the German EULA', async () => {
  for (const mode of ['dark', 'light'] as const) {
    const { page, context } = await open(mode);
    await menu(page, 0);
    await page.locator('.drawer .serial').waitFor();
    await shot(page, `panels-about-${mode}`);
    await page.locator('.drawer .link').first().click();
    await page.locator('.drawer[aria-label="Credits"] .entry').first().waitFor();
    await shot(page, `panels-credits-${mode}`);
    await context.close();
  }
  const { page, context } = await open('light', 'de');
  await menu(page, 0);
  await page.locator('.drawer .link').nth(1).click();
  await page.locator('.drawer[aria-label="EULA"] .sec').first().waitFor();
  expect(await page.locator('.drawer[aria-label="EULA"] .sec h3').first().innerText()).toBe('1. VERTRAGSGEGENSTAND');
  await shot(page, 'panels-eula-de');
  await context.close();
});

test('the feedback form with a refused send', async () => {
  const { page, context } = await open('dark', 'en', (b) => b.on('send_feedback', () => Promise.reject(new Rejection('connection refused'))));
  await menu(page, 3);
  const inputs = page.locator('.drawer input, .drawer textarea');
  await inputs.nth(0).fill('Ada Lovelace');
  await inputs.nth(2).fill('ada@radio.example');
  await inputs.nth(3).fill('The mixer row could remember its width.\n\nThanks!');
  await page.locator('.drawer .btn.primary').click();
  // A refused send says why and keeps the drawer open with everything typed, ready for another try.
  await expect.poll(() => page.locator('.toaster .toast.error .msg').allInnerTexts())
    .toEqual([en.feedback.sendFailedMsg.replace('{error}', 'connection refused')]);
  await expect.poll(() => page.locator('.drawer .actions .btn').allInnerTexts()).toEqual([en.feedback.clear, en.feedback.send]);
  expect(await page.locator(`.drawer[aria-label="${en.feedback.title}"] textarea`).inputValue())
    .toBe('The mixer row could remember its width.\n\nThanks!');
  await shot(page, 'panels-feedback');
  await context.close();
});

test('the update cell', async () => {
  // Each look of the cell: the answer of the start-up check, the button's text and its title.
  const looks: [string, unknown, string, string | null][] = [
    ['available', { available: true, current: '35.0924', latest: '35.1102', url: 'http://127.0.0.1:9/u.deb', sha256: 'ab' },
      en.update.available, '35.0924 → 35.1102'],
    ['check', { available: false, current: '35.0924', latest: '', url: '', sha256: '' }, en.update.checkForUpdate, null],
  ];
  for (const [name, answer, text, title] of looks) {
    const { page, context } = await open('light', 'en', (b) => b.on('check_update', () => answer));
    const button = page.locator('.bottombar button.upd');
    expect(await button.innerText()).toBe(text);
    expect(await button.getAttribute('title')).toBe(title);
    await page.locator('.bottombar').screenshot({ path: resolve(OUT, `panels-update-${name}.png`) });
    await context.close();
  }
  const { page, context } = await open('dark', 'de', (b) => {
    let n = 0;
    b.on('check_update', () => (++n === 1 ? looks[1]![1] : new Promise(() => undefined)));
  });
  expect(await page.locator('.bottombar button.upd').innerText()).toBe(de.update.checkForUpdate);
  await page.locator('.bottombar .upd').click();
  await page.locator('.bottombar span.upd').waitFor();
  expect(await page.locator('.bottombar .upd').allInnerTexts()).toEqual([de.update.checking]);
  await page.locator('.bottombar').screenshot({ path: resolve(OUT, 'panels-update-checking-de.png') });
  await context.close();
});
