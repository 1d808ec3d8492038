// The update cell of the bottom bar, the About drawer with Credits and EULA, and the feedback form, against the
// built page with a scripted back end.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { type AppRun, openApp, waitForShell } from './harness/app';
import { launchBrowser } from './harness/browser';
import { type FakeBackend, Rejection, deferred } from './harness/test-bridge';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const NEWER = {
  available: true,
  current: '35.0924',
  latest: '35.1102',
  url: 'http://127.0.0.1:9/Vannodore_Pellax_Update.deb',
  sha256: 'ab'.repeat(32),
};
const NONE = { available: false, current: '35.0924', latest: '', url: 'http://127.0.0.1:9/default.deb', sha256: '' };
const SERIAL = 'TAMX0123456789abcdef01234567';

async function open(script?: (b: FakeBackend) => void): Promise<AppRun> {
  const run = await openApp(browser, { script });
  await waitForShell(run.page);
  return run;
}

const updateCell = (page: Page) => page.locator('.bottombar .cell-left .upd');
const toastTexts = (page: Page) => page.locator('.toaster .toast').allInnerTexts();
const drawer = (page: Page, label: string) => page.locator(`.drawer[aria-label="${label}"]`);

/** Opens a panel from the ⋮ menu by its English entry. */
async function fromMenu(page: Page, entry: string): Promise<void> {
  await page.locator('#px-topbar .trigger[aria-haspopup="menu"]').click();
  await page.locator('#px-topbar [role=menuitem]', { hasText: entry }).click();
}

async function gone(page: Page, label: string): Promise<void> {
  await page.waitForSelector(`.drawer[aria-label="${label}"]`, { state: 'detached' });
}

describe('update cell', () => {
  test('a newer version found at start waits for the user; a failed download offers it again', async () => {
    const download = deferred();
    const { page, backend, context } = await open((b) => {
      b.on('check_update', () => NEWER).on('run_update', () => download.promise);
    });
    const cell = updateCell(page);
    expect(await cell.innerText()).toBe('Update available');
    expect(await cell.evaluate((el: HTMLElement) => [el.tagName, el.className.includes('red'), el.title])).toEqual([
      'BUTTON',
      true,
      '35.0924 → 35.1102',
    ]);
    expect(backend.callsOf('run_update')).toEqual([]);
    expect(await toastTexts(page)).toEqual([]);

    await cell.click();
    await expect.poll(() => cell.innerText()).toBe('Downloading …');
    expect(await cell.evaluate((el) => el.tagName)).toBe('SPAN');
    expect(backend.callsOf('run_update').map((c) => c.args)).toEqual([{ url: NEWER.url, sha256: NEWER.sha256 }]);
    expect(await toastTexts(page)).toEqual(['Downloading update …']);

    download.reject('checksum mismatch: expected ab, got cd');
    await expect.poll(() => cell.innerText()).toBe('Update available');
    await expect.poll(() => toastTexts(page)).toContain('Update download failed — please try again later.');
    // Pressing it again retries the same download without a new check.
    backend.on('run_update', () => new Promise(() => undefined));
    await cell.click();
    await expect.poll(() => backend.callsOf('run_update').length).toBe(2);
    expect(backend.callsOf('check_update')).toHaveLength(1);
    await context.close();
  });

  test('nothing newer: the check shows "Checking …", ignores presses, then says the program is up to date', async () => {
    const second = deferred();
    let checks = 0;
    const { page, backend, context } = await open((b) => {
      b.on('check_update', () => (++checks === 1 ? NONE : second.promise));
    });
    const cell = updateCell(page);
    expect(await cell.innerText()).toBe('Check for Update');
    expect(await toastTexts(page)).toEqual([]);

    await cell.click();
    await expect.poll(() => cell.innerText()).toBe('Checking …');
    await cell.click();
    expect(backend.callsOf('check_update')).toHaveLength(2);

    second.resolve(NONE);
    await expect.poll(() => cell.innerText()).toBe('Check for Update');
    expect(await toastTexts(page)).toEqual(['You are up to date']);
    await context.close();
  });

  test('a manual check that finds a newer version downloads it at once', async () => {
    let checks = 0;
    const { page, backend, context } = await open((b) => {
      b.on('check_update', () => (++checks === 1 ? NONE : NEWER)).on('run_update', () => new Promise(() => undefined));
    });
    await updateCell(page).click();
    await expect.poll(() => updateCell(page).innerText()).toBe('Downloading …');
    expect(backend.callsOf('run_update')).toHaveLength(1);
    expect(await toastTexts(page)).toEqual(['Downloading update …']);
    await context.close();
  });

  test('a failed check is silent and offers the check again', async () => {
    const { page, backend, context, warnings } = await open((b) => {
      b.on('check_update', () => Promise.reject(new Rejection('update server unreachable')));
    });
    const cell = updateCell(page);
    expect(await cell.innerText()).toBe('Check for Update');
    await cell.click();
    await expect.poll(() => backend.callsOf('check_update').length).toBe(2);
    await expect.poll(() => warnings.filter((w) => w.startsWith('update check failed')).length).toBe(2);
    expect(await cell.innerText()).toBe('Check for Update');
    expect(await toastTexts(page)).toEqual([]);
    await context.close();
  });
});

describe('About', () => {
  test('version and serial are asked once at start; the drawer shows them with the legal notes', async () => {
    const { page, backend, context } = await open((b) => {
      b.on('app_version', () => '35.1102').on('machine_serial', () => SERIAL).on('open_url', () => null);
    });
    // Asked at start by the bottom bar and About (version) and About alone (serial), before About is opened.
    expect(backend.callsOf('machine_serial')).toHaveLength(1);
    const before = backend.calls.length;
    await fromMenu(page, 'About');
    const about = drawer(page, 'About');
    await about.waitFor();
    expect(await about.locator('h2').innerText()).toBe('About');
    expect(await about.locator('.brand').innerText()).toBe('Pellax');
    expect(await about.locator('.vlink').innerText()).toBe('35.1102');
    expect(await about.locator('.serial').innerText()).toBe('TAMX-0123-4567-89ab-cdef-0123-4567');
    expect(await about.locator('.legal p').allInnerTexts()).toEqual([
      'Vannodore Pellax is an independent application for controlling Sonos™ systems in studio environments. Sonos is a trademark of Sonos, Inc. Tessaverde is not affiliated with, endorsed by or sponsored by Sonos, Inc.',
      'You are responsible for playing licensed content only.',
    ]);
    const year = new Date().getFullYear();
    expect(await about.locator('.copy').innerText()).toBe(`Copyright © 2019–${year} Tessaverde`);
    expect(backend.calls.slice(before).filter((c) => c.cmd === 'app_version' || c.cmd === 'machine_serial')).toEqual([]);

    await about.locator('.logolink').click();
    await expect.poll(() => backend.callsOf('open_url').map((c) => c.args.url)).toEqual(['https://www.vannodore.example/']);
    await context.close();
  });

  test('refused version and serial keep their placeholders', async () => {
    const { page, context } = await open((b) => {
      b.on('app_version', () => Promise.reject(new Rejection('no'))).on('machine_serial', () => Promise.reject(new Rejection('no')));
    });
    await fromMenu(page, 'About');
    const about = drawer(page, 'About');
    expect(await about.locator('.vlink').innerText()).toBe('35.0924');
    expect(await about.locator('.serial').innerText()).toBe('—');
    await context.close();
  });

  test('Credits and EULA are pages under About; Escape and the overlay close them back to About', async () => {
    const { page, context } = await open();
    await fromMenu(page, 'About');
    await drawer(page, 'About').locator('.link', { hasText: 'Credits' }).click();
    const credits = drawer(page, 'Credits');
    await credits.waitFor();
    await gone(page, 'About');
    expect(await credits.locator('.entry .name').allInnerTexts()).toEqual(['Inter', 'WebKitGTK']);
    expect(await credits.locator('.entry .badge').first().innerText()).toBe('SIL OFL 1.1');
    await page.keyboard.press('Escape');
    await drawer(page, 'About').waitFor();
    await gone(page, 'Credits');

    await drawer(page, 'About').locator('.link', { hasText: 'EULA' }).click();
    const eula = drawer(page, 'EULA');
    await eula.waitFor();
    expect(await eula.locator('.sec h3').count()).toBe(12);
    expect(await eula.locator('.sec p').count()).toBe(27);
    expect(await eula.locator('.sec h3').first().innerText()).toBe('1. SUBJECT MATTER');
    await gone(page, 'About');
    await page.locator('.overlay').click({ position: { x: 20, y: 20 } });
    await drawer(page, 'About').waitFor();
    await gone(page, 'EULA');

    // Escape on About closes it, and the focus goes back to the menu button.
    await page.keyboard.press('Escape');
    await gone(page, 'About');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-haspopup'))).toBe('menu');
    await context.close();
  });

  test('the EULA follows the language while it is open; its title stays "EULA"', async () => {
    const { page, context } = await open();
    await fromMenu(page, 'About');
    await drawer(page, 'About').locator('.link', { hasText: 'EULA' }).click();
    const eula = drawer(page, 'EULA');
    await eula.waitFor();
    expect(await eula.locator('.intro p').first().innerText()).toMatch(/^End User Licence Agreement/);
    // The language menu lies under the drawer's overlay; the language is switched as the top bar would.
    await page.locator('#px-topbar .trigger[aria-haspopup="listbox"]').nth(1).evaluate((el: HTMLElement) => el.click());
    await page.locator('#px-topbar [role=option]', { hasText: 'Deutsch' }).evaluate((el: HTMLElement) => el.click());
    await expect.poll(() => eula.locator('.intro p').first().innerText()).toMatch(/^Endbenutzer-Lizenzvertrag/);
    expect(await eula.locator('.sec h3').first().innerText()).toBe('1. VERTRAGSGEGENSTAND');
    expect(await eula.locator('h2').innerText()).toBe('EULA');
    expect(await eula.getAttribute('aria-label')).toBe('EULA');
    await context.close();
  });
});

describe('Feedback', () => {
  const fill = async (page: Page, fields: Record<string, string>) => {
    const inputs = drawer(page, 'Feedback').locator('input, textarea');
    const order = ['name', 'company', 'email', 'message'];
    for (const [key, value] of Object.entries(fields)) await inputs.nth(order.indexOf(key)).fill(value);
  };
  // The toasts lie above the drawer's action row (bottom right), so a real pointer would wait for them to leave.
  const press = (page: Page, selector: string) =>
    drawer(page, 'Feedback').locator(selector).evaluate((el: HTMLElement) => el.click());
  const send = (page: Page) => press(page, '.btn.primary');

  test('validation, sending, and the form kept for the next message', async () => {
    const answer = deferred();
    const { page, backend, context } = await open((b) => b.on('send_feedback', () => answer.promise));
    await fromMenu(page, 'Feedback');
    const fb = drawer(page, 'Feedback');
    await fb.waitFor();
    // The name field takes the focus.
    expect(await page.evaluate(() => document.activeElement?.hasAttribute('data-autofocus'))).toBe(true);
    expect(await fb.locator('select option').allInnerTexts()).toEqual(['General', 'Bug report', 'Feature request', 'Question', 'Other']);

    await send(page);
    await expect.poll(() => toastTexts(page)).toEqual(['Please fill in your name, e-mail, and a message.']);
    await fill(page, { name: 'Ada', email: 'ada@radio', message: 'Line one\n<b>two</b>' });
    await send(page);
    await expect.poll(() => toastTexts(page)).toContain('Please enter a valid e-mail address.');
    expect(backend.callsOf('send_feedback')).toEqual([]);

    await fill(page, { company: 'Studio 2', email: ' ada@radio.example ' });
    await fb.locator('select').selectOption('question');
    await send(page);
    await expect.poll(() => fb.locator('.btn.primary').innerText()).toBe('Sending…');
    expect(await fb.locator('.actions button').evaluateAll((els) => els.map((el) => (el as HTMLButtonElement).disabled))).toEqual([
      true,
      true,
    ]);
    expect(backend.callsOf('send_feedback').map((c) => c.args.payload)).toEqual([
      {
        displayName: 'Ada, Studio 2',
        fromEmail: 'ada@radio.example',
        subject: 'Vannodore Pellax: Question',
        htmlBody: '<p>Line one<br>&lt;b&gt;two&lt;/b&gt;</p>',
        attachments: [],
      },
    ]);
    answer.resolve(null);
    await gone(page, 'Feedback');
    await expect.poll(() => toastTexts(page)).toContain('Thanks — your feedback was sent.');

    await fromMenu(page, 'Feedback');
    await fb.waitFor();
    const values = await fb
      .locator('input, select, textarea')
      .evaluateAll((els) => els.map((el) => (el as HTMLInputElement).value));
    // (An e-mail field's value never carries surrounding blanks in the browser.)
    expect(values).toEqual(['Ada', 'Studio 2', 'ada@radio.example', 'question', '']);
    await context.close();
  });

  test('a refused mail keeps the drawer and the form; Clear empties only the message', async () => {
    const { page, context } = await open((b) => b.on('send_feedback', () => Promise.reject(new Rejection('535 authentication failed'))));
    await fromMenu(page, 'Feedback');
    const fb = drawer(page, 'Feedback');
    await fill(page, { name: 'Ada', email: 'ada@radio.example', message: 'Hello' });
    await send(page);
    await expect.poll(() => toastTexts(page)).toEqual(['Send failed: 535 authentication failed']);
    expect(await fb.locator('.btn.primary').innerText()).toBe('Send');
    expect(await fb.locator('textarea').inputValue()).toBe('Hello');

    // Enter in a text field sends nothing; in the message it makes a new line.
    await fb.locator('input').first().press('Enter');
    await fb.locator('textarea').press('End');
    await fb.locator('textarea').press('Enter');
    expect(await fb.locator('textarea').inputValue()).toBe('Hello\n');
    expect(await toastTexts(page)).toEqual(['Send failed: 535 authentication failed']);

    await press(page, '.actions .btn:not(.primary)');
    const values = await fb.locator('input, textarea').evaluateAll((els) => els.map((el) => (el as HTMLInputElement).value));
    expect(values).toEqual(['Ada', '', 'ada@radio.example', '']);

    // A plain frame: Escape closes it even from inside a field; so does a press on the dimmed page.
    await page.keyboard.press('Escape');
    await gone(page, 'Feedback');
    await fromMenu(page, 'Feedback');
    await fb.waitFor();
    await page.locator('.overlay').click({ position: { x: 20, y: 20 } });
    await gone(page, 'Feedback');
    await context.close();
  });
});
