import { expect, test } from 'vitest';
import { canonicalAddress, isDottedQuad } from './address';

test.each([
  ['192.168.1.50', true],
  ['  192.168.1.50 \t', true],
  ['010.001.000.255', true],
  ['256.1.1.1', false],
  ['1.2.3', false],
  ['1.2.3.4.5', false],
  ['1..2.3', false],
  ['a.b.c.d', false],
  ['1.2.3.4 5', false],
  ['１.2.3.4', false],
])('isDottedQuad(%j) is %s', (text, want) => {
  expect(isDottedQuad(text)).toBe(want);
});

test.each([
  ['192.168.001.050', '192.168.1.50'],
  [' 010.001.000.255 ', '10.1.0.255'],
  ['000.000.000.000', '0.0.0.0'],
  ['192.168.1.50', '192.168.1.50'],
  // Not a dotted quad: left for the back end to refuse or resolve as it is.
  ['256.001.1.1', '256.001.1.1'],
  ['speaker.local', 'speaker.local'],
  ['', ''],
])('canonicalAddress(%j) is %j', (text, want) => {
  expect(canonicalAddress(text)).toBe(want);
});
