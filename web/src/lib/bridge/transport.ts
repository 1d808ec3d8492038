// The one way the page reaches the back end. The desktop shell injects window.__PELLAX__ into the top-level
// document before any page script runs; the transport is chosen once, when this module is evaluated.

export type Unlisten = () => Promise<void>;
export type EventHandler = (payload: unknown) => void;

export interface Transport {
  readonly isDesktop: boolean;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
}

/** The event record the shell hands to a registered callback. */
export interface ShellEventRecord {
  event: string;
  id: number;
  payload: unknown;
}

/** What the shell injects (desktop/README.md). Only the primitives are used: the event protocol is ours. */
export interface ShellBridge {
  readonly isDesktop: true;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  registerCallback(cb: (record: ShellEventRecord) => void): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __PELLAX__?: ShellBridge;
  }
}

export const NOT_IN_SHELL = 'not running inside the desktop shell';

export function makeShellTransport(shell: ShellBridge): Transport {
  return {
    isDesktop: true,
    invoke: (cmd, args) => shell.invoke(cmd, args),
    async listen(event, handler) {
      // A persistent callback: the shell calls it for every event of this subscription.
      const handlerId = shell.registerCallback((record) => handler(record.payload));
      let eventId: unknown;
      try {
        eventId = await shell.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerId });
      } catch (e) {
        shell.unregisterCallback(handlerId);
        throw e;
      }
      return async () => {
        shell.unregisterCallback(handlerId);
        await shell.invoke('plugin:event|unlisten', { event, eventId });
      };
    },
  };
}

/** Outside the desktop program every call fails with one fixed text, so start-up still reaches the shell layout. */
export function makeDetachedTransport(): Transport {
  return {
    isDesktop: false,
    invoke: () => Promise.reject(NOT_IN_SHELL),
    listen: () => Promise.reject(NOT_IN_SHELL),
  };
}

let transport: Transport =
  typeof window !== 'undefined' && window.__PELLAX__ ? makeShellTransport(window.__PELLAX__) : makeDetachedTransport();

/** Unit tests swap in a fake; the page never calls this. */
export function setTransportForTests(t: Transport): void {
  transport = t;
}

export function invokeCommand(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  return transport.invoke(cmd, args);
}

export function listenEvent(event: string, handler: EventHandler): Promise<Unlisten> {
  return transport.listen(event, handler);
}

/** A rejection as text: an error's message, or the rejection itself (the shell rejects with plain strings). */
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
