import { beforeEach, expect, test, vi } from 'vitest';
import { FakeTransport, deferred, flushPromises } from '../../../test/fakeTransport';

beforeEach(() => {
  vi.resetModules();
});

async function load(fake: FakeTransport) {
  (await import('../../bridge/transport')).setTransportForTests(fake);
  return import('./startupSteps');
}

test.each([
  { init: 'initUdpRemote', event: 'udp-command' },
  { init: 'initControlApi', event: 'ws-api:set' },
] as const)('$init subscribes once, also when called again while the first is pending', async ({ init, event }) => {
  const pending = deferred<void>();
  const fake = new FakeTransport().on(`listen ${event}`, () => pending.promise);
  const steps = await load(fake);
  const first = steps[init]();
  const second = steps[init]();
  pending.resolve();
  await Promise.all([first, second]);
  await steps[init]();
  expect(fake.callsOf(`listen ${event}`)).toHaveLength(1);
  expect(fake.listeners.get(event)).toHaveLength(1);
});

test.each([
  { init: 'initUdpRemote', event: 'udp-command' },
  { init: 'initControlApi', event: 'ws-api:set' },
] as const)('$init: a refused subscription is tried again by the next call', async ({ init, event }) => {
  let refuse = true;
  const fake = new FakeTransport().on(`listen ${event}`, () => {
    if (refuse) throw new Error('not allowed');
  });
  const steps = await load(fake);
  await expect(steps[init]()).rejects.toThrow('not allowed');
  refuse = false;
  await steps[init]();
  await steps[init]();
  await flushPromises();
  expect(fake.callsOf(`listen ${event}`)).toHaveLength(2);
  expect(fake.listeners.get(event)).toHaveLength(1);
});
