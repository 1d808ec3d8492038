// A My Sonos row for tests: a radio favourite unless told otherwise. Shared by the unit and the browser tests.
import type { BrowseItem } from '../lib/bridge/types';

export function item(over: Partial<BrowseItem> = {}): BrowseItem {
  return {
    id: 'FV:2/1',
    title: 'Morning Show',
    artist: 'Radio One',
    album: '',
    upnpClass: 'object.item.audioItem.audioBroadcast',
    albumArtUri: '',
    uri: 'x-sonosapi-stream:s1?sid=254',
    durationMs: 0,
    metadata: '<DIDL-Lite/>',
    isContainer: false,
    ...over,
  };
}
