import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { UpdateInfo } from '../../bridge/types';
import { FakeTransport, deferred, flushPromises } from '../../../test/fakeTransport';

vi.setConfig({ hookTimeout: 60_000, testTimeout: 60_000 });

let fake: FakeTransport;
let flow: typeof import('./update.svelte');
let toasts: typeof import('../stores/toasts.svelte');
let warn: ReturnType<typeof vi.spyOn>;

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  fake = new FakeTransport();
  (await import('../../bridge/transport')).setTransportForTests(fake);
  flow = await import('./update.svelte');
  toasts = await import('../stores/toasts.svelte');
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
});

const NEWER: UpdateInfo = {
  available: true,
  current: '35.0924',
  latest: '35.1102',
  url: 'https://update.test/Vannodore_Pellax_Update.deb',
  sha256: 'ab'.repeat(32),
};
const NONE: UpdateInfo = { available: false, current: '35.0924', latest: '', url: 'https://update.test/default.deb', sha256: '' };

const fields = () => {
  const { current, latest, url, sha256 } = flow.updateState;
  return { current, latest, url, sha256 };
};
const shownToasts = () => toasts.toasts.map((t) => [t.kind, t.msg]);

describe('checkForUpdate', () => {
  type Row = [from: string, answer: UpdateInfo | 'reject', to: string, requests: number];
  const rows: Row[] = [
    ['idle', NEWER, 'available', 1],
    ['idle', NONE, 'current', 1],
    ['idle', 'reject', 'error', 1],
    ['current', NEWER, 'available', 1],
    ['error', NONE, 'current', 1],
    ['available', NONE, 'current', 1],
    ['checking', NEWER, 'checking', 0],
    ['downloading', NEWER, 'downloading', 0],
  ];
  test.each(rows)('silent check from %s, answer %o: %s', async (from, answer, to, requests) => {
    fake.on('check_update', () => (answer === 'reject' ? Promise.reject('no route to host') : answer));
    flow.updateState.state = from as never;
    await flow.checkForUpdate();
    expect(flow.updateState.state).toBe(to);
    expect(fake.callsOf('check_update')).toHaveLength(requests);
    // A silent check never speaks to the user and never installs.
    expect(toasts.toasts).toEqual([]);
    expect(fake.callsOf('run_update')).toEqual([]);
  });

  test('every answer replaces all four fields, empty ones too; a rejection keeps the earlier ones', async () => {
    fake.on('check_update', () => NEWER);
    await flow.checkForUpdate();
    expect(fields()).toEqual({ current: NEWER.current, latest: NEWER.latest, url: NEWER.url, sha256: NEWER.sha256 });
    fake.on('check_update', () => NONE);
    await flow.checkForUpdate();
    expect(fields()).toEqual({ current: NONE.current, latest: '', url: NONE.url, sha256: '' });
    fake.on('check_update', () => Promise.reject(new Error('boom')));
    await flow.checkForUpdate(true);
    expect(flow.updateState.state).toBe('error');
    expect(fields()).toEqual({ current: NONE.current, latest: '', url: NONE.url, sha256: '' });
    // Not even a manual check shows a toast for a failed request; the console says why.
    expect(toasts.toasts).toEqual([]);
    expect(warn).toHaveBeenCalledWith('update check failed', expect.any(Error));
  });

  test('an answer that is not an update record counts as a failed check', async () => {
    for (const answer of [null, 'yes', { available: 'true', current: '', latest: '', url: '', sha256: '' }, { available: true }]) {
      fake.on('check_update', () => answer);
      flow.updateState.state = 'idle';
      await flow.checkForUpdate();
      expect(flow.updateState.state, JSON.stringify(answer)).toBe('error');
    }
    expect(fields()).toEqual({ current: '', latest: '', url: '', sha256: '' });
  });

  test('a second press while a check is outstanding sends nothing; both calls settle', async () => {
    const answer = deferred<UpdateInfo>();
    fake.on('check_update', () => answer.promise);
    const first = flow.checkForUpdate(true);
    expect(flow.updateState.state).toBe('checking');
    await flow.checkForUpdate(true);
    await flow.checkForUpdate(false);
    expect(fake.callsOf('check_update')).toHaveLength(1);
    answer.resolve(NONE);
    await first;
    expect(flow.updateState.state).toBe('current');
    expect(shownToasts()).toEqual([['success', 'You are up to date']]);
  });

  test('manual check without a newer version: one success toast for the default 3.5 s', async () => {
    fake.on('check_update', () => NONE);
    await flow.checkForUpdate(true);
    expect(shownToasts()).toEqual([['success', 'You are up to date']]);
    vi.advanceTimersByTime(3499);
    expect(toasts.toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(toasts.toasts).toEqual([]);
  });

  test('manual check with a newer version installs at once: checking, available, downloading', async () => {
    const seen: string[] = [];
    fake.on('check_update', () => {
      seen.push(flow.updateState.state);
      return NEWER;
    });
    const never = deferred<null>(); // the host ends the program instead of answering
    fake.on('run_update', () => {
      seen.push(flow.updateState.state);
      return never.promise;
    });
    const done = flow.checkForUpdate(true);
    await flushPromises();
    seen.push(flow.updateState.state);
    expect(seen).toEqual(['checking', 'downloading', 'downloading']);
    expect(fake.callsOf('run_update').map((c) => c.args)).toEqual([{ url: NEWER.url, sha256: NEWER.sha256 }]);
    expect(shownToasts()).toEqual([['info', 'Downloading update …']]);
    vi.advanceTimersByTime(7999);
    expect(toasts.toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(toasts.toasts).toEqual([]);
    // Should the host answer after all, the flow stays where it is.
    never.resolve(null);
    await done;
    expect(flow.updateState.state).toBe('downloading');
  });
});

describe('installUpdate', () => {
  test('acts only from "available" with an address', async () => {
    const cases: [string, string][] = [
      ['idle', NEWER.url],
      ['current', NEWER.url],
      ['error', NEWER.url],
      ['checking', NEWER.url],
      ['available', ''],
    ];
    for (const [state, url] of cases) {
      Object.assign(flow.updateState, { state, url, sha256: NEWER.sha256 });
      await flow.installUpdate();
      expect(flow.updateState.state, `${state} ${url}`).toBe(state);
    }
    expect(fake.callsOf('run_update')).toEqual([]);
    expect(toasts.toasts).toEqual([]);
  });

  test('a failed download offers the install again with the same address and digest', async () => {
    fake.on('check_update', () => NEWER);
    fake.on('run_update', () => Promise.reject('checksum mismatch: expected ab…, got cd…'));
    await flow.checkForUpdate();
    await flow.installUpdate();
    expect(flow.updateState.state).toBe('available');
    expect(fields()).toEqual({ current: NEWER.current, latest: NEWER.latest, url: NEWER.url, sha256: NEWER.sha256 });
    expect(warn).toHaveBeenCalledWith('update download failed', 'checksum mismatch: expected ab…, got cd…');
    // The back end's text is not shown; the error toast stays 6 s.
    expect(shownToasts()).toEqual([
      ['info', 'Downloading update …'],
      ['error', 'Update download failed — please try again later.'],
    ]);
    vi.advanceTimersByTime(5999);
    expect(shownToasts().map(([kind]) => kind)).toEqual(['info', 'error']);
    vi.advanceTimersByTime(1);
    expect(shownToasts().map(([kind]) => kind)).toEqual(['info']);

    await flow.installUpdate();
    expect(fake.callsOf('check_update')).toHaveLength(1);
    expect(fake.callsOf('run_update').map((c) => c.args)).toEqual([
      { url: NEWER.url, sha256: NEWER.sha256 },
      { url: NEWER.url, sha256: NEWER.sha256 },
    ]);
  });
});

test('the start-up step is the silent check and leaves its answer in the store', async () => {
  fake.on('check_update', () => NEWER);
  const steps = await import('../wiring/startupSteps');
  await steps.checkForUpdateAtStart();
  expect(flow.updateState.state).toBe('available');
  expect(fake.callsOf('run_update')).toEqual([]);
  expect(toasts.toasts).toEqual([]);
});
