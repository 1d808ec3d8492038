import { afterEach, beforeEach, expect, test, vi } from 'vitest';

beforeEach(() => {
  vi.useFakeTimers();
  vi.resetModules();
});
afterEach(() => {
  vi.useRealTimers();
});

const load = () => import('./toasts.svelte');

test('a toast with a text only is info and leaves after 3.5 s', async () => {
  const { showToast, toasts } = await load();
  showToast('Saved');
  expect(toasts).toEqual([{ id: 1, msg: 'Saved', kind: 'info' }]);
  vi.advanceTimersByTime(3499);
  expect(toasts).toHaveLength(1);
  vi.advanceTimersByTime(1);
  expect(toasts).toEqual([]);
});

test('toasts raised 1 s apart stack oldest first and leave in the order raised', async () => {
  const { showToast, toasts } = await load();
  const ids = () => toasts.map((t) => t.id);
  // [ms since the first toast, ids still shown]
  const timeline: [number, number[]][] = [
    [2600, [1, 2, 3]],
    [3500, [2, 3]],
    [4500, [3]],
    [5500, []],
  ];
  showToast('one', 'error');
  vi.advanceTimersByTime(1000);
  showToast('two', 'error');
  vi.advanceTimersByTime(1000);
  showToast('two', 'error'); // identical texts are not merged
  let now = 2000;
  for (const [at, shown] of timeline) {
    vi.advanceTimersByTime(at - now);
    now = at;
    expect(ids(), `at ${at} ms`).toEqual(shown);
  }
});

test('each toast keeps its own time: a long one outlives later short ones', async () => {
  const { showToast, toasts } = await load();
  showToast('settings could not be read', 'error', 12_000);
  vi.advanceTimersByTime(5000);
  showToast('Loaded', 'success');
  vi.advanceTimersByTime(3500);
  expect(toasts.map((t) => t.msg)).toEqual(['settings could not be read']);
  vi.advanceTimersByTime(3499);
  expect(toasts).toHaveLength(1);
  vi.advanceTimersByTime(1);
  expect(toasts).toEqual([]);
});
