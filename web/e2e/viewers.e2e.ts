// The document viewers: the User Manual and News from the ⋮ menu of the page, the Version History on the fixture
// page, and the manual and history opened on their own.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { inject } from 'vitest';
import { de } from '../src/lib/i18n/locale/messages/de';
import { fr } from '../src/lib/i18n/locale/messages/fr';
import { NEWS_URL } from '../src/lib/product';
import { openApp, waitForShell } from './harness/app';
import { launchBrowser, newPage } from './harness/browser';
import { deferred, type Deferred } from './harness/test-bridge';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const MENU_TRIGGER = '#px-topbar .trigger[aria-haspopup="menu"]';
const MANUAL_FRAME = '.dialog iframe';

async function openFromMenu(page: Page, entry: 'news' | 'manual'): Promise<void> {
  await page.click(MENU_TRIGGER);
  await page.locator('[role="menuitem"]').nth(entry === 'news' ? 1 : 2).click();
}

/** The computed colour of a page custom property, as the engine resolves it for a background. */
const pageColour = (page: Page, name: string) =>
  page.evaluate((name) => {
    const probe = document.createElement('div');
    probe.style.background = `var(${name})`;
    document.body.append(probe);
    const colour = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return colour;
  }, name);

/** What a document frame shows: its address, language, the theme elements and a few computed colours. */
const frameState = (page: Page, selector: string, styleId: string) =>
  page.evaluate(
    ({ selector, styleId }) => {
      const doc = document.querySelector<HTMLIFrameElement>(selector)?.contentDocument;
      if (!doc?.body) return null;
      const colour = (sel: string, prop: 'backgroundColor' | 'color') => {
        const el = doc.querySelector(sel);
        return el ? getComputedStyle(el)[prop] : null;
      };
      return {
        path: doc.location.pathname,
        lang: doc.documentElement.lang,
        themeElements: doc.querySelectorAll(`#${styleId}`).length,
        lastInHead: doc.head.lastElementChild?.id ?? '',
        rule: doc.getElementById(styleId)?.textContent ?? '',
        marked: (doc.defaultView as unknown as { marked?: boolean }).marked === true,
        body: colour('body', 'backgroundColor'),
        nav: colour('nav', 'backgroundColor'),
        code: colour('code', 'backgroundColor'),
        thead: colour('thead th', 'color'),
        warn: colour('.warn', 'color'),
      };
    },
    { selector, styleId },
  );

async function waitThemed(page: Page, selector: string, styleId: string, path: string): Promise<void> {
  await page.waitForFunction(
    ({ selector, styleId, path }) => {
      const doc = document.querySelector<HTMLIFrameElement>(selector)?.contentDocument;
      return doc?.readyState === 'complete' && doc.location.pathname.endsWith(path) && doc.getElementById(styleId) !== null;
    },
    { selector, styleId, path },
  );
}

/** Clicks a top-bar control behind an open dialog, as a change of theme from elsewhere would. */
const clickBehind = (page: Page, trigger: string, option?: string) =>
  page.evaluate(
    async ({ trigger, option }) => {
      document.querySelector<HTMLElement>(trigger)!.click();
      if (option === undefined) return;
      await new Promise((r) => setTimeout(r, 0));
      const options = [...document.querySelectorAll<HTMLElement>('#px-topbar [role="option"]')];
      options.find((o) => o.textContent?.trim() === option)!.click();
    },
    { trigger, option },
  );
const MODE = '#px-topbar button[aria-label="Toggle dark/light mode"]';
const THEME = '#px-topbar .trigger[aria-haspopup="listbox"]:not([aria-label])';
const LANGUAGE = '#px-topbar .trigger[aria-label="Language"]';

describe('user manual', () => {
  test('opens from the menu in the current language, coloured like the page, and closes by Escape, backdrop and button', async () => {
    const { page } = await openApp(browser, { storage: { 'rzn.locale': 'de' } });
    await waitForShell(page);
    await openFromMenu(page, 'manual');
    expect(await page.getAttribute('.backdrop', 'aria-label')).toBe(de.manual.title);
    expect(await page.getAttribute(MANUAL_FRAME, 'title')).toBe(de.manual.title);
    await waitThemed(page, MANUAL_FRAME, 'vn-manual-theme', '/manual/user_manual_de.html');

    const state = (await frameState(page, MANUAL_FRAME, 'vn-manual-theme'))!;
    expect(state).toMatchObject({ lang: 'de', themeElements: 1, lastInHead: 'vn-manual-theme' });
    expect(state.body).toBe(await pageColour(page, '--bg'));
    expect(state.nav).toBe(await pageColour(page, '--bg-card'));
    // The code, table-head and warning colours are the document's own in every theme.
    expect([state.code, state.thead, state.warn]).toEqual(['rgb(38, 39, 31)', 'rgb(240, 192, 129)', 'rgb(240, 200, 112)']);
    expect(state.rule).toContain('--accent2:color-mix(in srgb, ');

    // Escape, with the focus back on the ⋮ button afterwards.
    await page.keyboard.press('Escape');
    await page.waitForSelector('.backdrop', { state: 'detached' });
    expect(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), MENU_TRIGGER)).toBe(true);

    // The darkened area around the box, then the close button.
    await openFromMenu(page, 'manual');
    await page.waitForSelector(MANUAL_FRAME);
    await page.mouse.click(6, 400);
    await page.waitForSelector('.backdrop', { state: 'detached' });
    await openFromMenu(page, 'manual');
    await page.click('.dialog .close');
    await page.waitForSelector('.backdrop', { state: 'detached' });

    // Escape also closes it after a click into the document, where the keys go to the document's own window.
    await openFromMenu(page, 'manual');
    await waitThemed(page, MANUAL_FRAME, 'vn-manual-theme', '/manual/user_manual_de.html');
    await page.frameLocator(MANUAL_FRAME).locator('nav a[href="#remote"]').click();
    await page.keyboard.press('Escape');
    await page.waitForSelector('.backdrop', { state: 'detached' });
  });

  test('follows mode, theme and language while open: re-coloured in place, one theme element, the new language loaded', async () => {
    const { page } = await openApp(browser);
    await waitForShell(page);
    await openFromMenu(page, 'manual');
    await waitThemed(page, MANUAL_FRAME, 'vn-manual-theme', '/manual/user_manual_en.html');
    // A mark in the frame's window shows whether the document was reloaded.
    await page.evaluate((sel) => {
      (document.querySelector<HTMLIFrameElement>(sel)!.contentWindow as unknown as { marked: boolean }).marked = true;
    }, MANUAL_FRAME);
    const darkBg = (await frameState(page, MANUAL_FRAME, 'vn-manual-theme'))!.body;

    await clickBehind(page, MODE);
    await clickBehind(page, THEME, 'Soller');
    await clickBehind(page, MODE);
    await clickBehind(page, MODE);
    expect(await page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.mode])).toEqual(['soller', 'light']);
    const lightBg = await pageColour(page, '--bg');
    expect(lightBg).not.toBe(darkBg);
    await expect.poll(async () => (await frameState(page, MANUAL_FRAME, 'vn-manual-theme'))!.body).toBe(lightBg);
    const accent = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
    const state = (await frameState(page, MANUAL_FRAME, 'vn-manual-theme'))!;
    expect(state).toMatchObject({ marked: true, themeElements: 1, lastInHead: 'vn-manual-theme' });
    expect(state.rule).toContain(`--accent:${accent};`);
    expect([state.code, state.warn]).toEqual(['rgb(38, 39, 31)', 'rgb(240, 200, 112)']);

    await clickBehind(page, LANGUAGE, 'Français');
    await waitThemed(page, MANUAL_FRAME, 'vn-manual-theme', '/manual/user_manual_fr.html');
    const french = (await frameState(page, MANUAL_FRAME, 'vn-manual-theme'))!;
    expect(french).toMatchObject({ lang: 'fr', themeElements: 1, marked: false, body: lightBg });
    expect([await page.getAttribute('.backdrop', 'aria-label'), await page.getAttribute(MANUAL_FRAME, 'title')]).toEqual([fr.manual.title, fr.manual.title]);
  });
});

describe('news', () => {
  test('an empty box while the probe runs, then the notice; every opening probes again', async () => {
    const probes: Deferred<boolean>[] = [];
    const { page, backend } = await openApp(browser, {
      script: (b) =>
        b.on('probe_url', () => {
          const d = deferred<boolean>();
          probes.push(d);
          return d.promise;
        }),
    });
    await waitForShell(page);
    await openFromMenu(page, 'news');
    await page.waitForSelector('.dialog');
    await expect.poll(() => probes.length).toBe(1);
    expect(await page.locator('.dialog').evaluate((box) => [box.querySelectorAll('iframe, .empty').length, box.textContent?.trim()])).toEqual([0, '']);
    probes[0]!.resolve(false);
    await page.waitForSelector('.dialog .empty');
    expect(await page.textContent('.dialog .empty')).toBe('No Internet connection.');

    await page.click('.dialog .close');
    await page.waitForSelector('.backdrop', { state: 'detached' });
    await openFromMenu(page, 'news');
    await expect.poll(() => probes.length).toBe(2);
    expect(await page.locator('.dialog .empty').count()).toBe(0);
    probes[1]!.reject('timed out');
    await page.waitForSelector('.dialog .empty');
    expect(backend.callsOf('probe_url').map((c) => c.args)).toEqual([{ url: NEWS_URL }, { url: NEWS_URL }]);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.backdrop', { state: 'detached' });
  });

  test('a reachable page is shown in a sandboxed frame', async () => {
    const { page, context } = await openApp(browser, { script: (b) => b.on('probe_url', () => true) });
    // The news host never leaves this machine: the test answers for it.
    await context.route(`${new URL(NEWS_URL).origin}/**`, (route) =>
      route.fulfill({ status: 200, contentType: 'text/html', body: '<p id="headline">Fresh news</p>' }),
    );
    await waitForShell(page);
    await openFromMenu(page, 'news');
    const frame = page.locator('.dialog iframe');
    await frame.waitFor();
    expect(await frame.evaluate((f) => [f.getAttribute('src'), f.getAttribute('sandbox'), f.getAttribute('title')])).toEqual([
      NEWS_URL,
      'allow-scripts allow-same-origin',
      'News',
    ]);
    await expect.poll(() => page.frame({ url: NEWS_URL })?.textContent('#headline').catch(() => null)).toBe('Fresh news');
  });

  test('an answer from an earlier opening never shows', async () => {
    const probes: Deferred<boolean>[] = [];
    const { page } = await openApp(browser, {
      script: (b) =>
        b.on('probe_url', () => {
          const d = deferred<boolean>();
          probes.push(d);
          return d.promise;
        }),
    });
    await waitForShell(page);
    await openFromMenu(page, 'news');
    await expect.poll(() => probes.length).toBe(1);
    await page.click('.dialog .close');
    await openFromMenu(page, 'news');
    await expect.poll(() => probes.length).toBe(2);
    // Records whether a frame is ever built, however briefly.
    await page.evaluate(() => {
      const w = window as unknown as { framesSeen: number };
      w.framesSeen = 0;
      new MutationObserver(() => {
        if (document.querySelector('.dialog iframe')) w.framesSeen++;
      }).observe(document.body, { subtree: true, childList: true });
    });
    probes[0]!.resolve(true);
    probes[1]!.resolve(false);
    await page.waitForSelector('.dialog .empty');
    expect(await page.evaluate(() => (window as unknown as { framesSeen: number }).framesSeen)).toBe(0);
  });
});

describe('version history', () => {
  test('shows the history on the card colour, follows the mode in place, and closes by Escape from inside the document', async () => {
    const { page } = await newPage(browser);
    await page.goto(`${inject('baseUrl')}/fixture/index.html`);
    await page.click('#open-history');
    const frame = '.drawer iframe';
    expect(await page.getAttribute('.drawer', 'aria-label')).toBe('Version History');
    expect(await page.getAttribute(frame, 'title')).toBe('Version History');
    await waitThemed(page, frame, 'vn-history-theme', '/history.html');
    expect((await frameState(page, frame, 'vn-history-theme'))!.body).toBe(await pageColour(page, '--bg-card'));

    await page.evaluate(() => document.getElementById('toggle-mode')!.click());
    const card = await pageColour(page, '--bg-card');
    await expect.poll(async () => (await frameState(page, frame, 'vn-history-theme'))!.body).toBe(card);
    expect((await frameState(page, frame, 'vn-history-theme'))!.themeElements).toBe(1);

    await page.frameLocator(frame).locator('.entry').first().click();
    await page.keyboard.press('Escape');
    await page.waitForSelector('.drawer', { state: 'detached' });
  });
});

describe('documents on their own', () => {
  test('a manual is dark, hides its navigation at 800px, and a link leaves 24px above its section', async () => {
    const { page } = await newPage(browser, { width: 1280, height: 800 });
    await page.goto(`${inject('baseUrl')}/manual/user_manual_de.html`);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(20, 21, 15)');
    expect(await page.isVisible('nav')).toBe(true);
    await page.click('nav a[href="#mixer"]');
    await expect.poll(() => page.evaluate(() => Math.round(document.getElementById('mixer')!.getBoundingClientRect().top))).toBe(24);

    await page.setViewportSize({ width: 800, height: 800 });
    expect(await page.isVisible('nav')).toBe(false);
    expect(await page.evaluate(() => getComputedStyle(document.querySelector('main')!).paddingLeft)).toBe('20px');
  });

  test('the history is light', async () => {
    const { page } = await newPage(browser);
    await page.goto(`${inject('baseUrl')}/history.html`);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(255, 255, 255)');
  });
});
