import { beforeAll, describe, expect, test } from 'vitest';
import { type Model, freshModel } from '../../../test/playerModel';

let m: Model;

beforeAll(async () => {
  m = await freshModel();
});

describe('the table of settings keys', () => {
  test('every default, once stored as JSON, reads back as itself', () => {
    for (const [key, setting] of Object.entries(m.settings.SETTINGS)) {
      const stored: unknown = JSON.parse(JSON.stringify(setting.default));
      expect({ key, read: setting.read(stored) }).toEqual({ key, read: setting.default });
    }
  });

  test('a missing or unusable value gives the default, as a copy the caller may fill', () => {
    const api = m.settings.takeSetting({ wsApi: { port: 9300 } }, 'wsApi');
    api.token = 'changed';
    expect(m.settings.takeSetting({}, 'wsApi')).toEqual({ port: 9258, enabled: false, faderMaxPlus10Db: false, token: '' });

    expect(m.settings.takeSetting({ players: 'none' }, 'players')).toEqual([]);
    expect(m.settings.takeSetting({ mixerOpen: 'true' }, 'mixerOpen')).toBe(false);
    expect(m.settings.readSetting({ theme: 'Soller' }, 'theme')).toBeUndefined();
    expect(m.settings.SETTINGS.udp.read({ port: '9257', enabled: true })).toBeUndefined();
  });
});
