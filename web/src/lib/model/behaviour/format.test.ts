import { describe, expect, test } from 'vitest';
import { artworkTile, formatDuration, formatElapsed } from './format';

test.each([
  [undefined, '', '0:00'],
  [0, '', '0:00'],
  [500, '', '0:00'],
  [999, '', '0:00'],
  [-5_000, '', '0:00'],
  [1_000, '0:01', '0:01'],
  [1_999, '0:01', '0:01'],
  [59_999, '0:59', '0:59'],
  [60_000, '1:00', '1:00'],
  [61_000, '1:01', '1:01'],
  [245_000, '4:05', '4:05'],
  [3_599_999, '59:59', '59:59'],
  [3_600_000, '1:00:00', '1:00:00'],
  [3_661_000, '1:01:01', '1:01:01'],
  [36_000_000, '10:00:00', '10:00:00'],
  [172_800_000, '48:00:00', '48:00:00'],
])('%s ms: duration %j, elapsed %j', (ms, duration, elapsed) => {
  expect(formatDuration(ms)).toBe(duration);
  expect(formatElapsed(ms ?? 0)).toBe(elapsed);
});

describe('artworkTile', () => {
  const letterOf = (url: string) => {
    expect(url.startsWith('data:image/svg+xml;utf8,')).toBe(true);
    const svg = decodeURIComponent(url.slice('data:image/svg+xml;utf8,'.length));
    const doc = new DOMParser().parseFromString(svg, 'image/svg+xml');
    return { svg, text: doc.querySelector('text')!.textContent };
  };

  test.each([
    ['  abba', 'A'],
    ['', '\u266A'],
    [' \u00A0\uFEFF\n', '\u266A'],
    ['&co', '&'],
    ['<tag>', '<'],
    ['"quoted"', '"'],
    ["'single'", "'"],
    ['\u{1F3B8} Guitar', '\u{1F3B8}'],
    ['\u00DFtraße', 'SS'],
    ['\uD800 broken', '\uFFFD'],
  ])('%j shows %j', (title, letter) => {
    expect(letterOf(artworkTile(title)).text).toBe(letter);
  });

  test('the document is exact, escaped, and its URL holds no raw space, #, < or "', () => {
    const url = artworkTile('&');
    for (const raw of [' ', '#', '<', '"']) expect(url).not.toContain(raw);
    expect(url).toContain('%231e3a8a');
    expect(letterOf(url).svg).toBe(
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100"><rect width="100" height="100" fill="#1e3a8a"/>' +
        '<text x="50" y="52" text-anchor="middle" dominant-baseline="central" font-family="Inter, system-ui, sans-serif" ' +
        'font-size="48" font-weight="700" fill="rgba(255,255,255,0.88)">&amp;</text></svg>',
    );
  });
});
