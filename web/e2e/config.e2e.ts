// The Configuration drawer on the test bridge: its frame, the card set, zones, locations, play mode and the remote
// controls of its System tab.
import type { Browser, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { openApp, waitForShell } from './harness/app';
import { launchBrowser } from './harness/browser';
import { type Household, type SavedCardSeed, argsOf, household, sendStatus, status, zone } from './harness/surface';
import { type FakeBackend, Rejection, deferred } from './harness/test-bridge';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const desk: SavedCardSeed = { id: 'a1111111-1111-4111-8111-111111111111', name: 'Desk', ip: '10.0.0.2', zone: 'Studio' };
const lobby: SavedCardSeed = { id: 'b2222222-2222-4222-8222-222222222222', name: 'Lobby', ip: '', zone: '' };
const zones = [zone('Studio', '10.0.0.2'), zone('Hall', '10.0.0.3')];

async function start(h: Household = {}, script?: (b: FakeBackend) => void) {
  const run = await openApp(browser, {
    script: (b) => {
      household({ cards: [desk, lobby], zones, ...h })(b);
      script?.(b);
    },
  });
  await waitForShell(run.page);
  return run;
}

/** Opens the drawer from the top bar's menu. */
async function openConfig(page: Page): Promise<Locator> {
  await page.locator('#px-topbar .trigger[aria-haspopup]').nth(2).click();
  await page.getByRole('menuitem', { name: 'Configuration' }).click();
  const dialog = page.getByRole('dialog', { name: 'Configuration' });
  await dialog.waitFor();
  return dialog;
}

async function showTab(dialog: Locator, name: string): Promise<void> {
  await dialog.getByRole('tab', { name }).click();
}

const toastTexts = (page: Page) => page.locator('.toaster .toast .msg').allTextContents();
const dialogCount = (page: Page) => page.getByRole('dialog', { name: 'Configuration' }).count();
const isClosing = (page: Page) => page.getByRole('dialog', { name: 'Configuration' }).evaluate((el) => (el as HTMLElement).inert);
const lastPatch = (b: FakeBackend, key: string) =>
  argsOf(b, 'save_settings')
    .map((a) => a.settings as Record<string, unknown>)
    .filter((s) => key in s)
    .at(-1)?.[key];

describe('frame', () => {
  test('tabs, Escape and the overlay close it; the tab and a half-typed address survive; no second search', async () => {
    const { page, backend, context } = await start();
    await expect.poll(() => backend.callsOf('sonos_discover').length).toBe(1);
    const dialog = await openConfig(page);
    expect(await dialog.getByRole('heading', { level: 2 }).innerText()).toBe('Configuration');
    const selected = () => dialog.getByRole('tab').evaluateAll((els) => els.map((el) => el.getAttribute('aria-selected')));
    expect(await dialog.getByRole('tab').allInnerTexts()).toEqual(['Players', 'Playlist', 'Zones', 'System']);
    expect(await selected()).toEqual(['true', 'false', 'false', 'false']);

    await showTab(dialog, 'Zones');
    expect(await selected()).toEqual(['false', 'false', 'true', 'false']);
    await dialog.getByLabel('Add a zone by address').fill('10.0.');
    await page.keyboard.press('Escape');
    await expect.poll(() => dialogCount(page)).toBe(0);

    const again = await openConfig(page);
    expect(await selected()).toEqual(['false', 'false', 'true', 'false']);
    expect(await again.getByLabel('Add a zone by address').inputValue()).toBe('10.0.');
    await page.locator('button.overlay').click({ position: { x: 10, y: 10 } });
    await expect.poll(() => dialogCount(page)).toBe(0);

    await openConfig(page);
    await page.getByRole('dialog', { name: 'Configuration' }).getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => dialogCount(page)).toBe(0);
    // Start-up already searched: opening searches no more.
    expect(backend.callsOf('sonos_discover')).toHaveLength(1);
    await context.close();
  });
});

describe('players tab', () => {
  test('the count field puts the count back for 0, 100, 2.5 and nothing; 12 makes 12 cards; the stepper steps', async () => {
    const { page, backend, context } = await start();
    const dialog = await openConfig(page);
    const field = dialog.locator('#cfg-players');
    await expect.poll(() => backend.callsOf('sonos_set_players').length).toBe(1);
    for (const text of ['0', '100', '2.5', '']) {
      await field.fill(text);
      await field.press('Tab');
      expect(await field.inputValue()).toBe('2');
    }
    expect(backend.callsOf('sonos_set_players')).toHaveLength(1);

    await field.fill('12');
    await field.press('Tab');
    const names = dialog.getByRole('textbox', { name: /^Player \d+$/ });
    await expect.poll(() => names.count()).toBe(12);
    await expect.poll(() => page.locator('.strip > .card').count()).toBe(12);
    await expect.poll(() => (argsOf(backend, 'sonos_set_players').at(-1)?.players as unknown[]).length).toBe(12);
    expect(await names.nth(11).inputValue()).toBe('Player 12');

    await dialog.getByRole('button', { name: '+', exact: true }).click();
    expect(await field.inputValue()).toBe('13');
    await field.fill('1');
    await field.press('Tab');
    await expect.poll(() => names.count()).toBe(1);
    expect(await dialog.getByRole('button', { name: '-', exact: true }).isDisabled()).toBe(true);
    await field.fill('99');
    await field.press('Tab');
    await expect.poll(() => names.count()).toBe(99);
    expect(await dialog.getByRole('button', { name: '+', exact: true }).isDisabled()).toBe(true);
    await dialog.getByRole('button', { name: '-', exact: true }).click();
    expect(await field.inputValue()).toBe('98');
    await context.close();
  });

  test('names save per keystroke; a blank name takes the zone name, or "Player n" without a zone', async () => {
    const { page, backend, context } = await start();
    const dialog = await openConfig(page);
    const first = dialog.getByRole('textbox', { name: 'Player 1', exact: true });
    const second = dialog.getByRole('textbox', { name: 'Player 2', exact: true });
    const patches = () => backend.callsOf('save_settings').length;
    await first.fill('');
    const before = patches();
    await first.pressSequentially('ab');
    await expect.poll(patches).toBe(before + 2);
    expect(await page.locator(`#px-card-${desk.id} .name`).first().innerText()).toBe('ab');

    await first.fill('   ');
    await second.fill('');
    await second.focus(); // the first field loses the focus blank
    await first.focus();
    expect([await first.inputValue(), await second.inputValue()]).toEqual(['Studio', 'Player 2']);
    await expect
      .poll(() => (lastPatch(backend, 'players') as { name: string }[]).map((p) => p.name))
      .toEqual(['Studio', 'Player 2']);
    await context.close();
  });

  test('zone picker: an address no zone reported keeps its own entry; the dot follows the status; picking assigns', async () => {
    const gone: SavedCardSeed = { id: 'c3333333-3333-4333-8333-333333333333', name: 'Gone', ip: '10.0.0.50', zone: 'Attic' };
    const { page, backend, context } = await start({ cards: [desk, lobby, gone] });
    const dialog = await openConfig(page);
    const picker = (n: number) => dialog.getByRole('combobox', { name: `Zone for player ${n}`, exact: true });
    const optionTexts = (n: number) => picker(n).locator('option').allTextContents();
    await expect.poll(() => optionTexts(1)).toEqual(['No zone — pick one', 'Studio — 10.0.0.2', 'Hall — 10.0.0.3']);
    expect(await picker(1).inputValue()).toBe('10.0.0.2');
    expect(await picker(2).inputValue()).toBe('');
    expect(await optionTexts(3)).toEqual(['No zone — pick one', 'Studio — 10.0.0.2', 'Hall — 10.0.0.3', 'Attic — 10.0.0.50']);
    expect(await picker(3).inputValue()).toBe('10.0.0.50');

    const dots = dialog.locator('.cardrow .dot');
    const dotState = () =>
      dots.evaluateAll((els) => els.map((el) => [el.classList.contains('on'), el.classList.contains('idle'), el.getAttribute('title')]));
    expect(await dotState()).toEqual([
      [false, false, '10.0.0.2'],
      [false, true, 'No zone — pick one'],
      [false, false, '10.0.0.50'],
    ]);
    await sendStatus(backend, status(desk));
    await expect.poll(async () => (await dotState())[0]![0]).toBe(true);

    await picker(3).selectOption('10.0.0.3');
    await expect.poll(() => optionTexts(3)).toEqual(['No zone — pick one', 'Studio — 10.0.0.2', 'Hall — 10.0.0.3']);
    await expect
      .poll(() => (argsOf(backend, 'sonos_set_players').at(-1)?.players as { ip: string }[]).map((p) => p.ip))
      .toEqual(['10.0.0.2', '', '10.0.0.3']);
    await picker(1).selectOption('');
    await expect.poll(async () => (await dotState())[0]).toEqual([false, true, 'No zone — pick one']);
    await context.close();
  });

  test('clear zones and zone names', async () => {
    const { page, backend, context } = await start();
    const dialog = await openConfig(page);
    await dialog.getByRole('textbox', { name: 'Player 2', exact: true }).fill('Typed');
    await dialog.getByRole('button', { name: 'Use zone names' }).click();
    expect(await dialog.getByRole('textbox', { name: /^Player \d$/ }).evaluateAll((els) => els.map((el) => (el as HTMLInputElement).value))).toEqual([
      'Studio',
      'Player 2',
    ]);
    const clear = dialog.getByRole('button', { name: 'Clear zones' });
    await clear.click();
    await expect.poll(() => clear.isDisabled()).toBe(true);
    await expect
      .poll(() => (argsOf(backend, 'sonos_set_players').at(-1)?.players as { ip: string }[]).map((p) => p.ip))
      .toEqual(['', '']);
    await context.close();
  });
});

describe('locations', () => {
  const loc = (id: string, name: string, ips: string[]) => ({ id, name, players: ips.map((ip) => ({ name: ip || 'x', ip, zone: '' })) });

  test('the pulldown: disabled with none saved; "not saved" in italics when none matches; picking loads with a toast', async () => {
    const empty = await start({ locations: [] });
    const d0 = await openConfig(empty.page);
    const pulldown0 = d0.getByRole('combobox', { name: 'Location', exact: true });
    expect(await pulldown0.isDisabled()).toBe(true);
    expect(await pulldown0.locator('option:checked').innerText()).toBe('No location saved yet.');
    await empty.context.close();

    const { page, backend, context } = await start({
      locations: [loc('loc-a', 'Foyer', ['10.0.0.3']), loc('loc-b', 'Hall', ['10.0.0.2', '']), loc('loc-c', 'Hall twin', ['10.0.0.2', ''])],
    });
    await sendStatus(backend, status(desk));
    const dialog = await openConfig(page);
    const pulldown = dialog.getByRole('combobox', { name: 'Location', exact: true });
    // Two locations match the cards on screen: the pulldown names the first.
    expect(await pulldown.inputValue()).toBe('loc-b');
    expect(await pulldown.locator('option').allTextContents()).toEqual(['Foyer', 'Hall', 'Hall twin']);
    await pulldown.selectOption('loc-c');
    await expect.poll(() => toastTexts(page)).toEqual(['Loaded “Hall twin”']);
    expect(await pulldown.inputValue()).toBe('loc-b');

    await pulldown.selectOption('loc-a');
    await expect.poll(() => dialog.getByRole('textbox', { name: /^Player \d$/ }).count()).toBe(1);
    expect(await pulldown.inputValue()).toBe('loc-a');
    await dialog.getByRole('combobox', { name: 'Zone for player 1' }).selectOption('10.0.0.2');
    await expect.poll(() => pulldown.inputValue()).toBe('');
    expect(await pulldown.locator('option:checked').innerText()).toBe('Not saved as a location');
    expect(await dialog.locator('.locrow').evaluate((el) => el.classList.contains('unsaved'))).toBe(true);
    expect(await pulldown.evaluate((el) => getComputedStyle(el).fontStyle)).toBe('italic');
    await context.close();
  });

  test('save, rename, load and delete in the Zones tab; blank names and Escape make nothing', async () => {
    const { page, backend, context } = await start({ locations: [] });
    const dialog = await openConfig(page);
    await showTab(dialog, 'Zones');
    const saveButton = dialog.getByRole('button', { name: 'Save location' });
    const nameField = dialog.getByRole('textbox', { name: 'Location name' });
    const rows = dialog.locator('.locitem');
    expect(await dialog.getByText('No location saved yet.').count()).toBe(1);

    // Enter on a blank name makes nothing and ends the naming.
    await saveButton.click();
    expect(await saveButton.isDisabled()).toBe(true);
    await expect.poll(() => nameField.evaluate((el) => el === document.activeElement)).toBe(true);
    await nameField.press('Enter');
    await expect.poll(() => nameField.count()).toBe(0);
    expect(await rows.count()).toBe(0);

    // Escape ends the naming only; the drawer stays until a second Escape.
    await saveButton.click();
    await nameField.fill('Half typed');
    await nameField.press('Escape');
    await expect.poll(() => nameField.count()).toBe(0);
    // A closing drawer stays in the page for its exit motion, but turns inert at once.
    expect(await isClosing(page)).toBe(false);
    expect(await rows.count()).toBe(0);
    await page.keyboard.press('Escape');
    await expect.poll(() => dialogCount(page)).toBe(0);

    await openConfig(page);
    await saveButton.click();
    await nameField.fill('  Studio set  ');
    await nameField.press('Enter');
    await expect.poll(() => rows.count()).toBe(1);
    const load = dialog.getByRole('button', { name: /Studio set/ }).first();
    expect(await rows.first().locator('.lname').innerText()).toBe('Studio set');
    expect(await rows.first().locator('.lcount').innerText()).toBe('2');
    expect(await load.getAttribute('title')).toBe('These cards are loaded');
    expect(await rows.first().locator('.ldot').evaluate((el) => el.classList.contains('on'))).toBe(true);
    await expect
      .poll(() => (lastPatch(backend, 'locations') as { name: string; players: { ip: string }[] }[]).map((l) => [l.name, l.players.map((p) => p.ip)]))
      .toEqual([['Studio set', ['10.0.0.2', '']]]);

    // Rename: the field starts selected on the old name.
    await dialog.getByRole('button', { name: 'Rename Studio set' }).click();
    const renameField = dialog.getByRole('textbox', { name: 'Rename Studio set' });
    await expect
      .poll(() => renameField.evaluate((el: HTMLInputElement) => [el === document.activeElement, el.selectionStart, el.selectionEnd]))
      .toEqual([true, 0, 'Studio set'.length]);
    await page.keyboard.type('Hall');
    await renameField.press('Enter');
    await expect.poll(() => rows.first().locator('.lname').innerText()).toBe('Hall');

    // Another zone set on screen: the row no longer matches; its load button brings the set back.
    await showTab(dialog, 'Players');
    await dialog.getByRole('combobox', { name: 'Zone for player 1' }).selectOption('10.0.0.3');
    await showTab(dialog, 'Zones');
    const hallLoad = dialog.getByRole('button', { name: /Hall\s*2/ });
    expect(await hallLoad.getAttribute('title')).toBe('Load Hall');
    await hallLoad.click();
    await expect.poll(() => toastTexts(page)).toContain('Loaded “Hall”');
    await expect
      .poll(() => (argsOf(backend, 'sonos_set_players').at(-1)?.players as { ip: string }[]).map((p) => p.ip))
      .toEqual(['10.0.0.2', '']);

    await dialog.getByRole('button', { name: 'Delete Hall' }).click();
    await expect.poll(() => rows.count()).toBe(0);
    expect(lastPatch(backend, 'locations')).toEqual([]);
    await context.close();
  });

  test('leaving the name field commits it', async () => {
    const { page, context } = await start({ locations: [] });
    const dialog = await openConfig(page);
    await showTab(dialog, 'Zones');
    await dialog.getByRole('button', { name: 'Save location' }).click();
    await dialog.getByRole('textbox', { name: 'Location name' }).fill('Foyer');
    await dialog.getByLabel('Add a zone by address').click();
    await expect.poll(() => dialog.locator('.locitem .lname').allInnerTexts()).toEqual(['Foyer']);
    await context.close();
  });
});

describe('zones tab', () => {
  test('search: the button waits for the answer; the list marks zones in use; a failure is shown', async () => {
    const search = deferred();
    let calls = 0;
    const { page, backend, context } = await start({}, (b) =>
      b.on('sonos_discover', () => (++calls === 1 ? { zones } : search.promise)),
    );
    await expect.poll(() => calls).toBe(1);
    const dialog = await openConfig(page);
    await showTab(dialog, 'Zones');
    expect(await dialog.getByText('2 zone(s) found').count()).toBe(1);
    const rowTexts = () => dialog.locator('.zonerow').evaluateAll((els) => els.map((el) => [...el.children].map((c) => c.textContent)));
    expect(await rowTexts()).toEqual([
      ['Studio', '10.0.0.2', '●'],
      ['Hall', '10.0.0.3', ''],
    ]);

    const button = dialog.getByRole('button', { name: 'Search for zones' });
    await button.click();
    await expect.poll(() => button.isDisabled()).toBe(true);
    expect(await dialog.getByText('Searching the network…').count()).toBe(1);
    expect(argsOf(backend, 'sonos_discover').at(-1)).toEqual({ deep: true });
    search.reject('no interface');
    await expect.poll(() => dialog.locator('.warn').allInnerTexts()).toEqual(['Zone search failed: no interface']);
    expect(await button.isDisabled()).toBe(false);
    await context.close();
  });

  test('no zones known: the warning, and no list', async () => {
    const { page, context } = await start({ zones: [] });
    const dialog = await openConfig(page);
    await showTab(dialog, 'Zones');
    await expect.poll(() => dialog.getByText(/^No Sonos zone answered\./).count()).toBe(1);
    expect(await dialog.locator('.zonerow').count()).toBe(0);
    await context.close();
  });

  test('add by address: invalid, not found, then added', async () => {
    const answer = deferred();
    const { page, backend, context } = await start({}, (b) =>
      b.on('sonos_add_zone', ({ ip }) => (ip === '10.0.0.9' ? { zones: [] } : answer.promise)),
    );
    const dialog = await openConfig(page);
    await showTab(dialog, 'Zones');
    const field = dialog.getByLabel('Add a zone by address');
    const add = dialog.getByRole('button', { name: 'Add', exact: true });
    const error = dialog.getByRole('alert');
    expect(await add.isDisabled()).toBe(true);

    await field.fill('10.0.0');
    await field.press('Enter');
    await expect.poll(() => error.innerText()).toBe('Enter an address like 192.168.1.50.');
    expect(backend.callsOf('sonos_add_zone')).toEqual([]);

    await field.fill(' 10.0.0.9 ');
    await add.click();
    await expect.poll(() => error.innerText()).toBe('No Sonos zone answered at 10.0.0.9.');
    expect(await field.inputValue()).toBe(' 10.0.0.9 ');
    expect(await toastTexts(page)).toEqual([]);

    await field.fill('10.0.0.7');
    await field.press('Enter');
    await expect.poll(() => add.isDisabled()).toBe(true);
    expect(await error.count()).toBe(0);
    answer.resolve({ zones: [...zones, zone('Bar', '10.0.0.7')] });
    await expect.poll(() => toastTexts(page)).toEqual(['3 zone(s) now known.']);
    expect(await field.inputValue()).toBe('');
    expect(await dialog.locator('.zonerow').count()).toBe(3);
    expect(argsOf(backend, 'sonos_add_zone').map((a) => a.ip)).toEqual(['10.0.0.9', '10.0.0.7']);
    await context.close();
  });
});

describe('playlist tab', () => {
  test('the switches save the play mode; randomize alone warns that it has no effect yet', async () => {
    const { page, backend, context } = await start();
    const dialog = await openConfig(page);
    await showTab(dialog, 'Playlist');
    const automation = dialog.getByRole('checkbox', { name: 'Automation' });
    const randomize = dialog.getByRole('checkbox', { name: 'Randomize' });
    const warning = dialog.getByText('Automation is off, so this has no effect yet.');
    await randomize.check();
    await expect.poll(() => lastPatch(backend, 'playlist')).toEqual({ automation: false, randomize: true });
    expect(await warning.count()).toBe(1);
    await automation.check();
    await expect.poll(() => lastPatch(backend, 'playlist')).toEqual({ automation: true, randomize: true });
    expect(await warning.count()).toBe(0);
    await context.close();
  });
});

describe('system tab', () => {
  const stored = (b: FakeBackend) =>
    b
      .on('get_udp_settings', () => ({ port: 7000, enabled: true }))
      .on('get_ws_api_settings', () => ({ port: 7001, enabled: false, faderMaxPlus10Db: false, token: '' }));

  async function system(script: (b: FakeBackend) => void = stored) {
    const run = await start({}, script);
    const dialog = await openConfig(run.page);
    await showTab(dialog, 'System');
    const udpPort = dialog.locator('#cfg-udp-port');
    const apiPort = dialog.locator('#cfg-api-port');
    const token = dialog.getByLabel('Token');
    const pill = dialog.locator('.pill');
    const [udpSwitch, apiSwitch] = [0, 1].map((i) => dialog.getByRole('checkbox', { name: 'Enabled' }).nth(i));
    return { ...run, dialog, udpPort, apiPort, token, pill, udpSwitch: udpSwitch!, apiSwitch: apiSwitch! };
  }

  test('ports: invalid text gives the toast and the old port back; a valid one sends the whole record', async () => {
    const { page, backend, context, udpPort, apiPort } = await system();
    await expect.poll(() => udpPort.inputValue()).toBe('7000');
    expect(await apiPort.inputValue()).toBe('7001');
    for (const field of [udpPort, apiPort]) {
      const old = await field.inputValue();
      for (const text of ['0', '65536', '80.5', '']) {
        await field.fill(text);
        await field.press('Tab');
        expect(await field.inputValue()).toBe(old);
      }
    }
    await expect.poll(async () => new Set(await toastTexts(page))).toEqual(new Set(['Port must be between 1 and 65535.']));
    expect(backend.callsOf('set_udp_settings').length + backend.callsOf('set_ws_api_settings').length).toBe(0);

    await udpPort.fill('9300');
    await udpPort.press('Enter');
    await expect.poll(() => argsOf(backend, 'set_udp_settings')).toEqual([{ settings: { port: 9300, enabled: true } }]);
    await apiPort.fill('9400');
    await apiPort.press('Tab');
    await expect
      .poll(() => argsOf(backend, 'set_ws_api_settings'))
      .toEqual([{ settings: { port: 9400, enabled: false, faderMaxPlus10Db: false, token: '' } }]);
    await context.close();
  });

  test('the API switched on without a token: the warning, the pill failed until the status read, then running', async () => {
    const change = deferred();
    const { backend, context, pill, apiSwitch, dialog } = await system((b) =>
      stored(b).on('set_ws_api_settings', () => change.promise),
    );
    await expect.poll(() => backend.callsOf('ws_api_status').length).toBe(1);
    expect(await pill.innerText()).toMatch(/^off$/i);
    expect(await pill.getAttribute('class')).toContain('off');
    backend.on('ws_api_status', () => ({ running: true, error: '' }));
    await apiSwitch.check();
    await expect.poll(() => pill.getAttribute('class')).toContain('bad');
    expect(await pill.innerText()).toMatch(/^error$/i);
    expect(await dialog.getByText(/^No token: the API is read-only\./).count()).toBe(1);
    // The status is read only once the change has answered.
    expect(backend.callsOf('ws_api_status')).toHaveLength(1);
    change.resolve(null);
    await expect.poll(() => pill.getAttribute('class')).toContain('ok');
    expect(await pill.innerText()).toMatch(/^running$/i);
    expect(backend.callsOf('ws_api_status')).toHaveLength(2);
    await context.close();
  });

  test('a refused start: 8 s toast with its text, the error under the token; switching off clears both', async () => {
    const { page, backend, context, pill, apiSwitch, apiPort, dialog } = await system((b) =>
      stored(b)
        .on('set_ws_api_settings', ({ settings }) => {
          if ((settings as { enabled: boolean }).enabled) throw new Rejection('WebSocket API port 7001: Address already in use');
          return null;
        })
        .on('ws_api_status', () => ({ running: false, error: 'WebSocket API port 7001: Address already in use' })),
    );
    await apiSwitch.check();
    await expect.poll(() => toastTexts(page)).toEqual(['WebSocket API port 7001: Address already in use']);
    await expect.poll(() => dialog.locator('.apierr').innerText()).toBe('WebSocket API port 7001: Address already in use');
    expect(await pill.getAttribute('class')).toContain('bad');
    // The settings stay as set.
    expect(await apiSwitch.isChecked()).toBe(true);
    expect(await apiPort.inputValue()).toBe('7001');

    await apiSwitch.uncheck();
    await expect.poll(() => pill.getAttribute('class')).toContain('off');
    expect(await dialog.locator('.apierr').count()).toBe(0);
    expect(argsOf(backend, 'set_ws_api_settings').map((a) => (a.settings as { enabled: boolean }).enabled)).toEqual([true, false]);
    await context.close();
  });

  test('the token is sent trimmed once per edit and shown trimmed; the +10 dB switch and UDP switch send their records', async () => {
    const { backend, context, token, udpSwitch, dialog } = await system();
    await expect.poll(() => backend.callsOf('ws_api_status').length).toBe(1);
    expect(await token.getAttribute('type')).toBe('password');
    await token.fill('  abc  ');
    await token.press('Enter');
    await expect.poll(() => token.inputValue()).toBe('abc');
    await token.press('Tab');
    await expect
      .poll(() => argsOf(backend, 'set_ws_api_settings'))
      .toEqual([{ settings: { port: 7001, enabled: false, faderMaxPlus10Db: false, token: 'abc' } }]);

    await dialog.getByRole('checkbox', { name: '100 % = +10 dB' }).check();
    await expect
      .poll(() => argsOf(backend, 'set_ws_api_settings').at(-1))
      .toEqual({ settings: { port: 7001, enabled: false, faderMaxPlus10Db: true, token: 'abc' } });
    await udpSwitch.uncheck();
    await expect.poll(() => argsOf(backend, 'set_udp_settings')).toEqual([{ settings: { port: 7000, enabled: false } }]);
    await context.close();
  });

  test('settings that cannot be read: the defaults stay and are not asked for again', async () => {
    const { page, backend, context, udpPort, apiPort, udpSwitch, apiSwitch, warnings } = await system((b) =>
      b.on('get_udp_settings', () => {
        throw new Rejection('settings unreadable');
      }),
    );
    await expect.poll(() => warnings.some((w) => w.startsWith('remote-control settings failed to load'))).toBe(true);
    expect([await udpPort.inputValue(), await apiPort.inputValue()]).toEqual(['9257', '9258']);
    expect([await udpSwitch.isChecked(), await apiSwitch.isChecked()]).toEqual([true, false]);
    await page.keyboard.press('Escape');
    await openConfig(page);
    expect(backend.callsOf('get_udp_settings')).toHaveLength(1);
    expect(backend.callsOf('ws_api_status')).toHaveLength(0);
    await context.close();
  });
});
