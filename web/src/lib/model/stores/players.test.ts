import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { item, useModelClock } from '../../../test/playerModel';
import { readTake } from './players.svelte';

const saved = item({ title: 'Saved', durationMs: 12 });

test.each([null, false, 0, 'x', [], {}, { item: {} }, { item: { uri: '' } }, { item: { uri: 5 } }, { item: null }])(
  'a saved take of %j restores no take',
  (value) => {
    expect(readTake(value)).toBeUndefined();
  },
);

test.each([
  [true, true],
  [1, true],
  ['a', true],
  [{}, true],
  [[], true],
  [false, false],
  [0, false],
  ['', false],
  [null, false],
  [undefined, false],
])('started saved as %j reads as %s', (started, want) => {
  expect(readTake({ item: saved, started })?.started).toBe(want);
});

test.each([
  { name: 'a track without uri is dropped', track: { index: 2, item: { title: 'x' } }, want: undefined },
  { name: 'an index that is text is dropped', track: { index: '3', item: saved }, want: undefined },
  { name: 'index 0 is kept as stored', track: { index: 0, item: saved }, want: { index: 0, item: saved } },
  { name: 'a numeric index is kept', track: { index: 7, item: saved }, want: { index: 7, item: saved } },
])('$name', ({ track, want }) => {
  const take = readTake({ item: saved, started: false, track });
  expect(take?.item).toEqual(saved);
  expect(take?.track).toEqual(want);
});

test('items come back with exactly the ten fields', () => {
  const take = readTake({ item: { uri: 'u', extra: 1, durationMs: '12', isContainer: 1, title: 5 } });
  expect(take?.item).toEqual({
    id: '',
    title: '',
    artist: '',
    album: '',
    upnpClass: '',
    albumArtUri: '',
    uri: 'u',
    durationMs: 0,
    metadata: '',
    isContainer: true,
  });
});

beforeEach(() => useModelClock());
afterEach(() => vi.useRealTimers());

test('the clock starts once and ticks every 250 ms', async () => {
  vi.resetModules();
  const { clock, startClock } = await import('./players.svelte');
  vi.advanceTimersByTime(1000);
  startClock();
  startClock();
  expect(clock.now).toBe(1000);
  vi.advanceTimersByTime(240);
  expect(clock.now).toBe(1000);
  vi.advanceTimersByTime(10);
  expect(clock.now).toBe(1250);
  expect(vi.getTimerCount()).toBe(1);
});
