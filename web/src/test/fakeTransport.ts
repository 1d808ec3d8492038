// A scripted transport for unit tests: records every command, answers from handlers (values, rejections, or
// promises the test settles later) and delivers events to the page's subscriptions.
import type { EventHandler, Transport, Unlisten } from '../lib/bridge/transport';

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

export type FakeHandler = (args: Record<string, unknown>) => unknown;

export class FakeTransport implements Transport {
  readonly isDesktop = true;
  readonly calls: RecordedCall[] = [];
  readonly listeners = new Map<string, EventHandler[]>();
  private handlers = new Map<string, FakeHandler>();

  on(cmd: string, handler: FakeHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    return handler ? handler(args) : null;
  }

  async listen(event: string, handler: EventHandler): Promise<Unlisten> {
    this.calls.push({ cmd: `listen ${event}`, args: {} });
    const custom = this.handlers.get(`listen ${event}`);
    if (custom) await custom({});
    this.listeners.set(event, [...(this.listeners.get(event) ?? []), handler]);
    return async () => undefined;
  }
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every queued promise callback run. */
export async function flushPromises(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
