// A scripted stand-in for the desktop shell's bridge: installed before the page loads, it defines
// window.__PELLAX__ exactly as the shell does, and routes every command to a Node-side fake back end that records
// the calls and answers from a script (a value, a rejection text, or an answer the test releases later).
import type { Page } from 'playwright-core';

export type Answer = unknown | Promise<unknown>;
export type Handler = (args: Record<string, unknown>) => Answer;

export class Rejection {
  constructor(readonly text: string) {}
}

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(text: string): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (text: string) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = (text: string) => rej(new Rejection(text));
  });
  return { promise, resolve, reject };
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// A host with no settings file and no zones on the network: every command answers as the real one would then.
const DEFAULTS: Record<string, Handler> = {
  app_version: () => '35.0924',
  machine_serial: () => 'TAMX000000000000000000000000',
  show_main_window: () => null,
  probe_url: () => false,
  check_update: () => ({ available: false, current: '35.0924', latest: '', url: '', sha256: '' }),
  load_settings: () => ({}),
  save_settings: () => null,
  ws_api_status: () => ({ running: false, error: '' }),
  get_udp_settings: () => ({ port: 9257, enabled: true }),
  get_ws_api_settings: () => ({ port: 9258, enabled: false, faderMaxPlus10Db: false, token: '' }),
  ws_api_push: () => null,
  sonos_discover: () => ({ zones: [] }),
  sonos_add_zone: () => ({ zones: [] }),
  sonos_set_players: () => null,
  sonos_transport: () => false,
  sonos_set_volume: () => false,
  sonos_set_mute: () => false,
  sonos_seek: () => false,
  sonos_leave_group: () => false,
  sonos_group_join: () => false,
  sonos_browse: () => ({ ok: false, items: [] }),
  sonos_play_item: () => false,
  sonos_artwork: () => '',
};

export class FakeBackend {
  readonly calls: Call[] = [];
  private handlers = new Map<string, Handler>(Object.entries(DEFAULTS));
  private nextEventId = 1;
  /** Live subscriptions: event name -> shell callback ids. */
  private listeners = new Map<string, Map<number, number>>();

  constructor(private readonly page: Page) {}

  /** Answers `cmd` with this handler from now on. */
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  async handle(cmd: string, args: Record<string, unknown>): Promise<{ ok: boolean; value?: unknown; error?: string }> {
    this.calls.push({ cmd, args });
    if (cmd === 'plugin:event|listen') {
      const event = String(args.event);
      const eventId = this.nextEventId++;
      const ids = this.listeners.get(event) ?? new Map<number, number>();
      ids.set(eventId, Number(args.handler));
      this.listeners.set(event, ids);
      const custom = this.handlers.get(`listen:${event}`);
      if (custom) {
        try {
          await custom(args);
        } catch (e) {
          ids.delete(eventId);
          return { ok: false, error: e instanceof Rejection ? e.text : String(e) };
        }
      }
      return { ok: true, value: eventId };
    }
    if (cmd === 'plugin:event|unlisten') {
      this.listeners.get(String(args.event))?.delete(Number(args.eventId));
      return { ok: true, value: null };
    }
    const handler = this.handlers.get(cmd);
    if (!handler) return { ok: false, error: `Command ${cmd} not found` };
    try {
      return { ok: true, value: (await handler(args)) ?? null };
    } catch (e) {
      return { ok: false, error: e instanceof Rejection ? e.text : String(e) };
    }
  }

  /** Delivers one event to every page callback subscribed to it. */
  async emit(event: string, payload: unknown): Promise<void> {
    const ids = [...(this.listeners.get(event)?.values() ?? [])];
    await this.page.evaluate(
      ({ ids, record }) => {
        for (const id of ids) (window as unknown as { __pellaxTestDeliver(id: number, r: unknown): void }).__pellaxTestDeliver(id, structuredClone(record));
      },
      { ids, record: { event, id: 0, payload } },
    );
  }
}

/** Installs the bridge on a page before any of its scripts run. */
export async function installTestBridge(page: Page): Promise<FakeBackend> {
  const backend = new FakeBackend(page);
  await page.exposeBinding('__pellaxTestInvoke', (_source, cmd: string, args: Record<string, unknown>) =>
    backend.handle(cmd, args),
  );
  await page.addInitScript(() => {
    type Reply = { ok: boolean; value?: unknown; error?: string };
    const w = window as unknown as {
      __pellaxTestInvoke(cmd: string, args: unknown): Promise<Reply>;
      __pellaxTestDeliver(id: number, record: unknown): void;
      __PELLAX__: unknown;
    };
    const callbacks = new Map<number, (record: unknown) => void>();
    let nextId = 1;
    const invoke = async (cmd: string, args: Record<string, unknown> = {}) => {
      // The shell carries arguments as JSON; so does this stand-in.
      const reply = await w.__pellaxTestInvoke(cmd, JSON.parse(JSON.stringify(args)));
      if (!reply.ok) throw reply.error;
      return reply.value;
    };
    w.__pellaxTestDeliver = (id, record) => callbacks.get(id)?.(record);
    w.__PELLAX__ = Object.freeze({
      isDesktop: true,
      invoke,
      registerCallback(cb: (record: unknown) => void) {
        const id = nextId++;
        callbacks.set(id, cb);
        return id;
      },
      unregisterCallback(id: number) {
        callbacks.delete(id);
      },
      async listen(event: string, handler: (payload: unknown) => void) {
        const id = nextId++;
        callbacks.set(id, (record) => handler((record as { payload: unknown }).payload));
        const eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id });
        return async () => {
          callbacks.delete(id);
          await invoke('plugin:event|unlisten', { event, eventId });
        };
      },
    });
  });
  return backend;
}
