import { beforeEach, describe, expect, test, vi } from 'vitest';
import type { BrowseItem, BrowseResult } from '../../bridge/types';
import { FakeTransport, deferred, flushPromises } from '../../../test/fakeTransport';
import { type Model, freshModel, item } from '../../../test/playerModel';
import type { CardBrowser } from './browser.svelte';

let m: Model;
let b: CardBrowser;
let card: { id: string; ip: string };
/** Every sonos_browse the browser sent, answered later by the test. */
let pending: { args: Record<string, unknown>; answer: ReturnType<typeof deferred<BrowseResult>> }[];

const playlist = item({ id: 'SQ:3', title: 'Evening', uri: 'file:///savedqueues.rsq#3', isContainer: true, artist: '' });
const tracks = [1, 2, 3].map((n) => item({ id: `SQ:3/${n}`, title: `Track ${n}`, uri: `x-file://t${n}` }));
const favs = [item({ id: 'FV:2/1', uri: 'fav://1' }), item({ id: 'FV:2/2', uri: 'fav://2', isContainer: true, title: 'Mix' })];

beforeEach(async () => {
  pending = [];
  m = await freshModel(
    new FakeTransport().on('sonos_browse', (args) => {
      const answer = deferred<BrowseResult>();
      pending.push({ args, answer });
      return answer.promise;
    }),
  );
  card = { id: 'c1', ip: '10.0.0.1' };
  b = new m.browser.CardBrowser(() => card);
});

async function answer(items: BrowseItem[], ok = true, which = pending.length - 1): Promise<void> {
  pending[which]!.answer.resolve({ ok, items });
  await flushPromises();
}
const sent = () => pending.map((p) => p.args);

describe('reading lists', () => {
  test('the first read happens once per view; a card without address never browses', async () => {
    b.firstRead();
    b.firstRead();
    expect(sent()).toEqual([{ id: 'c1', kind: 'favorites', arg: '', refresh: false }]);
    await answer(favs);
    expect(b.items).toEqual(favs);
    card.ip = '';
    b.selectTab('playlists');
    expect(pending).toHaveLength(1);
  });

  test('a blank search sends nothing and prompts; ⟳ then only rebuilds the index', async () => {
    b.selectTab('search');
    b.query = '   ';
    b.runSearch();
    expect(sent()).toEqual([]);
    expect(b.statusLine()?.text).toBe('Type something and press Enter.');
    b.reload();
    expect(sent()).toEqual([{ id: 'c1', kind: 'favorites', arg: '', refresh: true }]);
    await answer(favs);
    expect(b.items).toEqual([]);
    expect(b.statusLine()?.text).toBe('Type something and press Enter.');
  });

  test('the search text is sent trimmed, and kept as typed', async () => {
    b.selectTab('search');
    b.query = '  jazz ';
    b.runSearch();
    expect(sent()).toEqual([{ id: 'c1', kind: 'search', arg: 'jazz', refresh: false }]);
    await answer([]);
    expect(b.query).toBe('  jazz ');
    expect(b.statusLine()?.text).toBe('No match.');
  });

  test('a failed answer and a rejection show the error line; the next browse tries again', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    b.firstRead();
    await answer([], false);
    expect(b.statusLine()).toEqual({ text: 'Could not reach this zone.', error: true });
    b.selectTab('favorites');
    pending[1]!.answer.reject('boom');
    await flushPromises();
    expect(b.statusLine()?.error).toBe(true);
    expect(warn.mock.calls).toEqual([['browse failed', 'boom']]);
    b.reload();
    expect(b.loading).toBe(true);
    await answer(favs);
    expect(b.statusLine()).toBeUndefined();
  });

  test('only the newest request of the card applies, whatever order the answers come in', async () => {
    b.selectTab('favorites');
    b.selectTab('playlists');
    await answer([playlist], true, 1);
    await answer(favs, true, 0);
    expect(b.items).toEqual([playlist]);
    expect(b.loading).toBe(false);
    // Switching to Search supersedes an answer still out.
    b.selectTab('favorites');
    b.selectTab('search');
    await answer(favs, true, 2);
    expect(b.items).toEqual([]);
    expect(b.loading).toBe(false);
  });
});

describe('playlists and takes', () => {
  async function openEvening(): Promise<void> {
    b.selectTab('playlists');
    await answer([playlist]);
    expect(b.opensRow(playlist)).toBe(true);
    b.clickRow(playlist, 0);
    expect(b.loading).toBe(true);
    expect(sent().at(-1)).toEqual({ id: 'c1', kind: 'playlist', arg: 'SQ:3', refresh: false });
  }

  test('opening a playlist arms it at its first track, which shows loaded', async () => {
    await openEvening();
    await answer(tracks);
    expect(m.players.takes.get('c1')).toEqual({ item: playlist, started: false, track: { index: 1, item: tracks[0] } });
    expect(tracks.map((t, i) => b.isLoaded(t, i))).toEqual([true, false, false]);
    expect(b.rowTooltip(tracks[2]!)).toBe('Start at Track 3');
  });

  test('the third track of the armed playlist becomes the start track, also after it was started', async () => {
    await openEvening();
    await answer(tracks);
    m.players.takes.get('c1')!.started = true;
    b.clickRow(tracks[2]!, 2);
    expect(m.players.takes.get('c1')).toMatchObject({ started: false, track: { index: 3, item: tracks[2] } });
    expect(tracks.map((t, i) => b.isLoaded(t, i))).toEqual([false, false, true]);
  });

  test('Back before the tracks arrive arms nothing', async () => {
    await openEvening();
    b.leavePlaylist();
    await answer(tracks, true, 1);
    expect(m.players.takes.get('c1')).toBeUndefined();
    await answer([playlist]);
    expect(b.items).toEqual([playlist]);
  });

  test('a playlist whose tracks cannot be read is still armed, without a start track', async () => {
    await openEvening();
    await answer([], false);
    expect(m.players.takes.get('c1')).toEqual({ item: playlist, started: false });
  });

  test('once the take changed elsewhere, a track of the opened playlist loads on its own', async () => {
    await openEvening();
    await answer(tracks);
    m.actions.loadTake('c1', favs[0]!);
    expect(b.rowTooltip(tracks[1]!)).toBe('Load Track 2 into the player');
    b.clickRow(tracks[1]!, 1);
    expect(m.players.takes.get('c1')).toEqual({ item: tracks[1], started: false });
  });

  test('a container among favourites loads whole; a loaded favourite is highlighted by uri and id', async () => {
    b.firstRead();
    await answer(favs);
    expect(b.opensRow(favs[1]!)).toBe(false);
    b.clickRow(favs[1]!, 1);
    expect(m.players.takes.get('c1')).toEqual({ item: favs[1], started: false });
    expect(favs.map((f, i) => b.isLoaded(f, i))).toEqual([false, true]);
    // The same uri under another id (a search result for a playlist, say) is not this row.
    expect(b.isLoaded({ ...favs[1]!, id: 'other' }, 0)).toBe(false);
  });
});

describe('rows', () => {
  test.each([
    { it: item({ artist: 'Band', durationMs: 245_000 }), want: 'Band · 4:05' },
    { it: item({ artist: '', durationMs: 0, isContainer: true }), want: 'Collection' },
    { it: item({ artist: 'Band', isContainer: true }), want: 'Band' },
    { it: item({ artist: '', durationMs: 500 }), want: '' },
  ])('described as $want', ({ it, want }) => {
    expect(m.browser.describeRow(it)).toBe(want);
  });

  test('keys are unique even for empty and repeated ids', () => {
    const keys = m.browser.rowKeys([
      item({ id: 'a' }),
      item({ id: 'a' }),
      item({ id: '', uri: 'u' }),
      item({ id: '', uri: '' }),
      item({ id: '', uri: 'u' }),
    ]);
    expect(new Set(keys).size).toBe(5);
    expect(keys[0]).toBe('i:a');
    expect(keys[2]).toBe('u:u');
  });
});
