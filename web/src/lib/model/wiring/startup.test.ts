import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { FakeTransport, deferred, flushPromises } from '../../../test/fakeTransport';
import type { StartupStep } from './startup';

beforeEach(() => {
  vi.useFakeTimers();
  vi.resetModules();
  localStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
});

async function load(fake: FakeTransport) {
  (await import('../../bridge/transport')).setTransportForTests(fake);
  return import('./startup');
}

test('steps run one after another; a failing step is warned about and its progress still shows', async () => {
  // The window never confirms it is shown: start-up must not wait for that.
  const fake = new FakeTransport().on('show_main_window', () => new Promise(() => undefined));
  const { runStartup } = await load(fake);
  const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  const log: string[] = [];
  const second = deferred<void>();
  const steps: StartupStep[] = [
    { name: 'settings', progress: 30, run: () => void log.push('settings') },
    { name: 'players', progress: 60, run: () => (log.push('players'), second.promise) },
    { name: 'udp remote', progress: 75, run: () => Promise.reject('Command plugin:event|listen not allowed by ACL') },
    {
      name: 'control api',
      progress: 88,
      run: () => {
        throw new Error('boom');
      },
    },
    { name: 'update check', progress: 100, run: () => void log.push('update') },
  ];

  let done = false;
  const progress: number[] = [];
  void runStartup((p) => progress.push(p), steps).then(() => (done = true));
  await flushPromises();
  expect(fake.calls.map((c) => c.cmd)).toEqual(['show_main_window']);
  expect(log).toEqual(['settings', 'players']);
  expect(progress).toEqual([30]);

  second.resolve();
  await flushPromises();
  expect(log).toEqual(['settings', 'players', 'update']);
  expect(progress).toEqual([30, 60, 75, 88, 100]);
  expect(warn.mock.calls.map((c) => [String(c[0]).replace(/ \(.*\)$/, ''), c[1]])).toEqual([
    ['startup: udp remote failed', 'Command plugin:event|listen not allowed by ACL'],
    ['startup: control api failed', new Error('boom')],
  ]);

  // The full bar stays for 280 ms before the shell takes over.
  vi.advanceTimersByTime(279);
  await flushPromises();
  expect(done).toBe(false);
  vi.advanceTimersByTime(1);
  await flushPromises();
  expect(done).toBe(true);
});

test('the stored look is restored before the window is asked to show', async () => {
  localStorage.setItem('rzn.theme', 'alcudia');
  localStorage.setItem('rzn.mode', 'light');
  localStorage.setItem('rzn.locale', 'pt');
  const attributesAtShow: (string | null)[][] = [];
  const fake = new FakeTransport().on('show_main_window', () => {
    const root = document.documentElement;
    attributesAtShow.push([root.getAttribute('data-theme'), root.getAttribute('data-mode'), root.getAttribute('lang')]);
    return Promise.reject('main window not found');
  });
  const { runStartup } = await load(fake);
  const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  void runStartup(() => undefined, []);
  await flushPromises();
  expect(attributesAtShow).toEqual([['alcudia', 'light', 'pt']]);
  expect(warn).not.toHaveBeenCalled();
});

test('the real steps: the start-up commands in order, and the failed-load toast of the players step', async () => {
  const fake = new FakeTransport().on('load_settings', () => Promise.reject('read /x/settings.json: EACCES'));
  const { runStartup } = await load(fake);
  const { toasts } = await import('../stores/toasts.svelte');
  const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  const progress: number[] = [];
  void runStartup((p) => progress.push(p));
  for (let i = 0; i < 5; i++) await flushPromises();

  // The steps' own commands in between (the card set's) do not matter here; these five keep their order.
  const milestones = ['show_main_window', 'load_settings', 'listen udp-command', 'listen ws-api:set', 'check_update'];
  expect(fake.calls.map((c) => c.cmd).filter((cmd) => milestones.includes(cmd))).toEqual(milestones);
  expect(fake.callsOf('save_settings')).toEqual([]);
  expect(progress).toEqual([30, 60, 75, 88, 100]);

  const loadToast = toasts.filter((t) => t.msg.startsWith('Your settings could not be read'));
  expect(loadToast).toEqual([{ id: expect.any(Number), msg: expect.any(String), kind: 'error' }]);
  expect(warn.mock.calls.map((c) => c[0])).toEqual(
    expect.arrayContaining([
      'settings could not be loaded — not writing any',
      'settings did not load — the card set on screen is not being saved',
    ]),
  );
  vi.advanceTimersByTime(11_999);
  expect(toasts).toContainEqual(loadToast[0]);
  vi.advanceTimersByTime(1);
  expect(toasts).not.toContainEqual(loadToast[0]);
});
