import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { FakeTransport, deferred, flushPromises } from '../../../test/fakeTransport';
import { type Model, freshModel, item } from '../../../test/playerModel';

let m: Model;
const answers = new Map<string, ReturnType<typeof deferred<string>>>();

beforeEach(async () => {
  answers.clear();
  m = await freshModel(
    new FakeTransport().on('sonos_artwork', ({ artKey }) => {
      const d = deferred<string>();
      answers.set(artKey as string, d);
      return d.promise;
    }),
  );
});
afterEach(() => vi.restoreAllMocks());

const asked = () => m.fake.callsOf('sonos_artwork').map((c) => c.args.artKey);

test('ten rows: four requests at once, the rest one by one in row order as answers come', async () => {
  const rows = Array.from({ length: 10 }, (_, i) => item({ albumArtUri: `/art/${i}` }));
  for (const row of rows) expect(m.artwork.itemArtwork('c1', row)).toBe('');
  await flushPromises();
  expect(asked()).toEqual(['/art/0', '/art/1', '/art/2', '/art/3']);
  // Asked again while queued or running: no second request.
  m.artwork.itemArtwork('c2', rows[6]!);
  m.artwork.itemArtwork('c2', rows[1]!);
  answers.get('/art/2')!.resolve('data:image/png;base64,Ag==');
  await flushPromises();
  expect(asked()).toEqual(['/art/0', '/art/1', '/art/2', '/art/3', '/art/4']);
  answers.get('/art/0')!.reject('gone');
  answers.get('/art/1')!.resolve('');
  await flushPromises();
  expect(asked()).toHaveLength(7);
  expect(m.artwork.itemArtwork('c1', rows[2]!)).toBe('data:image/png;base64,Ag==');
  // A rejection and an empty answer both mean "no image" for good.
  expect(m.players.artCache.get('/art/0')).toBe('');
  expect(m.players.artCache.get('/art/1')).toBe('');
  m.artwork.itemArtwork('c1', rows[0]!);
  m.artwork.itemArtwork('c1', rows[1]!);
  for (const key of ['/art/3', '/art/4', '/art/5', '/art/6']) answers.get(key)!.resolve('');
  await flushPromises();
  for (const key of ['/art/7', '/art/8', '/art/9']) answers.get(key)!.resolve('');
  await flushPromises();
  expect(asked()).toEqual(rows.map((r) => r.albumArtUri));
  expect(m.players.artInFlight.size).toBe(0);
});

test('a row without art asks nothing', async () => {
  expect(m.artwork.itemArtwork('c1', item({ albumArtUri: '' }))).toBe('');
  await m.artwork.fetchArt('c1', '');
  expect(asked()).toEqual([]);
});
