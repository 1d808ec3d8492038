// Answers that arrive after the user has moved on: what was typed or switched meanwhile is kept.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { type AppRun, openApp, waitForShell } from './harness/app';
import { launchBrowser } from './harness/browser';
import { type FakeBackend, deferred } from './harness/test-bridge';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

async function open(script?: (b: FakeBackend) => void): Promise<AppRun> {
  const run = await openApp(browser, { script });
  await waitForShell(run.page);
  return run;
}
const drawer = (page: Page, label: string) => page.locator(`.drawer[aria-label="${label}"]`);
async function fromMenu(page: Page, entry: string): Promise<void> {
  await page.locator('#px-topbar .trigger[aria-haspopup="menu"]').click();
  await page.locator('#px-topbar [role=menuitem]', { hasText: entry }).click();
}
async function systemTab(page: Page) {
  await fromMenu(page, 'Configuration');
  const dialog = page.getByRole('dialog', { name: 'Configuration' });
  await dialog.waitFor();
  await dialog.getByRole('tab', { name: 'System' }).click();
  return dialog;
}

describe('late answers', () => {
  test('feedback: a message typed while the mail is out survives its success', async () => {
    const answer = deferred();
    const { page, context } = await open((b) => b.on('send_feedback', () => answer.promise));
    await fromMenu(page, 'Feedback');
    const fb = drawer(page, 'Feedback');
    await fb.waitFor();
    const inputs = fb.locator('input, textarea');
    await inputs.nth(0).fill('Ada');
    await inputs.nth(2).fill('ada@radio.example');
    await inputs.nth(3).fill('first message');
    await fb.locator('.btn.primary').evaluate((el: HTMLElement) => el.click());
    await expect.poll(() => fb.locator('.btn.primary').innerText()).toBe('Sending…');
    await inputs.nth(3).fill('second message, typed while the first is out');
    answer.resolve(null);
    await page.waitForSelector('.drawer[aria-label="Feedback"]', { state: 'detached' });
    await fromMenu(page, 'Feedback');
    await fb.waitFor();
    expect(await fb.locator('textarea').inputValue()).toBe('second message, typed while the first is out');
    await context.close();
  });

  test('System tab: a switch flipped before the first read answers stays as flipped, and stays saved', async () => {
    const udp = deferred();
    const { page, backend, context } = await open((b) =>
      b
        .on('get_udp_settings', () => udp.promise)
        .on('get_ws_api_settings', () => ({ port: 9258, enabled: false, faderMaxPlus10Db: false, token: '' })),
    );
    const dialog = await systemTab(page);
    const udpSwitch = dialog.getByRole('checkbox', { name: 'Enabled' }).nth(0);
    await udpSwitch.uncheck();
    await expect.poll(() => backend.callsOf('set_udp_settings').map((c) => c.args)).toEqual([
      { settings: { port: 9257, enabled: false } },
    ]);
    udp.resolve({ port: 9257, enabled: true });
    await expect.poll(() => backend.callsOf('ws_api_status').length).toBe(1);
    expect(await udpSwitch.isChecked()).toBe(false);
    await context.close();
  });

  test('System tab: clearing a token that arrived while its field had the focus is sent', async () => {
    const api = deferred();
    const { page, backend, context } = await open((b) => b.on('get_ws_api_settings', () => api.promise));
    const dialog = await systemTab(page);
    const token = dialog.getByLabel('Token');
    await token.focus();
    api.resolve({ port: 9258, enabled: true, faderMaxPlus10Db: false, token: 'secret' });
    await expect.poll(() => token.inputValue()).toBe('secret');
    await token.fill('');
    await token.press('Tab');
    await expect
      .poll(() => backend.callsOf('set_ws_api_settings').map((c) => (c.args as { settings: { token: string } }).settings.token))
      .toEqual(['']);
    await context.close();
  });
});
