// Opening the built page with the test bridge, and reading what the page shows.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { inject } from 'vitest';
import { newPage } from './browser';
import { installTestBridge, type FakeBackend } from './test-bridge';

export interface AppRun {
  context: BrowserContext;
  page: Page;
  backend: FakeBackend;
  warnings: string[];
}

export interface OpenOptions {
  /** Local storage as the web view would hold it from an earlier run. */
  storage?: Record<string, string>;
  /** Scripts the fake back end before the page loads. */
  script?: (backend: FakeBackend) => void;
  viewport?: { width: number; height: number };
  /** Records every width the splash bar takes (see splashProgress). */
  recordProgress?: boolean;
  /** Gives the page playwright's clock, running at real pace until a test moves it on (page.clock.runFor). */
  clock?: boolean;
}

export async function openApp(browser: Browser, options: OpenOptions = {}): Promise<AppRun> {
  const { context, page } = await newPage(browser, options.viewport);
  const warnings: string[] = [];
  page.on('console', (msg) => {
    if (msg.type() === 'warning') warnings.push(msg.text());
  });
  const backend = await installTestBridge(page);
  options.script?.(backend);
  if (options.storage) {
    await page.addInitScript((entries) => {
      // Seed once per context: a reload keeps what the page itself stored since.
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, options.storage);
  }
  if (options.recordProgress) await recordSplashProgress(page);
  if (options.clock) await page.clock.install();
  await page.goto(`${inject('baseUrl')}/index.html`);
  return { context, page, backend, warnings };
}

/** The sequence of widths the splash bar's fill took, recorded from before the page script ran. */
export async function recordSplashProgress(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { splashProgress: string[] }).splashProgress = seen;
    new MutationObserver(() => {
      const fill = document.querySelector<HTMLElement>('.splash .fill');
      const width = fill?.style.width;
      if (width !== undefined && seen[seen.length - 1] !== width) seen.push(width);
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['style'] });
  });
}

export const splashProgress = (page: Page) =>
  page.evaluate(() => (window as unknown as { splashProgress: string[] }).splashProgress);

export const rootAttributes = (page: Page) =>
  page.evaluate(() => {
    const root = document.documentElement;
    return { lang: root.lang, theme: root.dataset.theme, mode: root.dataset.mode };
  });

/** Waits until start-up is done and the splash has gone. */
export async function waitForShell(page: Page): Promise<void> {
  await page.waitForSelector('.shell');
  await page.waitForSelector('.splash', { state: 'detached' });
}

/** Freezes transitions and waits for the fonts, so screenshots show settled pixels. */
export async function settleForScreenshot(page: Page): Promise<void> {
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
}
