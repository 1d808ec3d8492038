// Screenshots of the splash and the empty shell for review: light and dark, English and German.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { openApp, settleForScreenshot, waitForShell } from './harness/app';
import { launchBrowser } from './harness/browser';
import { deferred } from './harness/test-bridge';

const OUT = resolve(import.meta.dirname, '../../test-output/web');

let browser: Browser;
beforeAll(async () => {
  mkdirSync(OUT, { recursive: true });
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const cases = (['dark', 'light'] as const).flatMap((mode) => (['en', 'de'] as const).map((locale) => ({ mode, locale })));

test.each(cases)('splash and empty shell, $mode, $locale', async ({ mode, locale }) => {
  const update = deferred();
  const run = await openApp(browser, {
    storage: { 'rzn.mode': mode, 'rzn.locale': locale },
    script: (b) => b.on('check_update', () => update.promise),
  });
  const { page } = run;
  await page.waitForSelector('.splash');
  await expect.poll(() => page.locator('.splash .fill').evaluate((el) => el.style.width)).toBe('88%');
  await settleForScreenshot(page);
  await page.screenshot({ path: resolve(OUT, `splash-${mode}-${locale}.png`) });

  update.resolve({ available: false, current: '35.0924', latest: '', url: '', sha256: '' });
  await waitForShell(page);
  await settleForScreenshot(page);
  await page.screenshot({ path: resolve(OUT, `shell-${mode}-${locale}.png`) });
  await run.context.close();
});
