import { expect, test } from 'vitest';
import { faderPosition, mixerDbFromPercent, mixerReadout, percentAtPointer, stripStatus } from './mixer';

test.each([
  [100, '0 dB'],
  [95, '0 dB'],
  [94, '-1 dB'],
  [85, '-1 dB'],
  [50, '-6 dB'],
  [32, '-10 dB'],
  [10, '-20 dB'],
  [2, '-34 dB'],
  [1, '-40 dB'],
  [0, '\u2212\u221E dB'],
  [-1, '\u2212\u221E dB'],
])('%s %% reads %j', (percent, text) => {
  expect(mixerReadout(percent)).toBe(text);
});

test('every level from 95 % reads 0 dB without a sign, and 85..94 read -1 dB', () => {
  for (let p = 95; p <= 100; p++) expect(mixerReadout(p)).toBe('0 dB');
  for (let p = 85; p <= 94; p++) expect(mixerReadout(p)).toBe('-1 dB');
});

test('the scale: 0 % and 1 % at the bottom, 10 % halfway, 100 % at the top', () => {
  expect([0, 1, 10, 100].map(faderPosition)).toEqual([0, 0, 0.5, 1]);
  expect(mixerDbFromPercent(0.5)).toBe(-40);
});

// A body whose travel starts at y=100 and is 200 px long: the cap's centre is 10 px below the travel's top.
test.each([
  ['far below the bottom', 400, 0],
  ['at the very bottom', 310, 0],
  ['just above the off zone', 309.5, 1],
  ['half way up', 210, 10],
  ['three quarters up', 160, 32],
  ['at the top', 110, 100],
  ['above the top', 20, 100],
])('a pointer %s gives %s %%', (_, y, percent) => {
  expect(percentAtPointer(y, 100, 200)).toBe(percent);
});

test.each([
  ['PLAYING', undefined, 'playing'],
  ['PLAYING', { started: false }, 'playing'],
  ['STOPPED', { started: false }, 'loaded'],
  ['STOPPED', { started: true }, 'idle'],
  [undefined, undefined, 'idle'],
])('zone %s with take %j is %s', (state, take, want) => {
  const status = state === undefined ? undefined : ({ state } as never);
  const t = take === undefined ? undefined : ({ item: {}, ...take } as never);
  expect(stripStatus(status, t)).toBe(want);
});
