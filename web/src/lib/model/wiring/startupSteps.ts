// Start-up steps 3 to 5 (the first two are settingsLoad.ts and initPlayers.ts):
// - initUdpRemote / initControlApi: subscribe once; the handlers carry the commands out on the cards.
// - checkForUpdateAtStart: the silent update check; updateState keeps the answer for the bottom bar.
import { onUdpCommand, onWsApiSet } from '../../bridge/commands';
import type { UdpCommand, WsApiSet } from '../../bridge/types';
import { handleUdpCommand, onWsApiSetEvent } from '../behaviour/remote';
import { checkForUpdate } from '../behaviour/update.svelte';

/** Remote-command handlers: the card actions of the addressed card. */
export const remoteHandlers: {
  udpCommand: (command: UdpCommand) => void;
  wsApiSet: (set: WsApiSet) => void;
} = {
  udpCommand: handleUdpCommand,
  wsApiSet: onWsApiSetEvent,
};

let udpSubscribed = false;
let wsApiSubscribed = false;

export async function initUdpRemote(): Promise<void> {
  if (udpSubscribed) return;
  await onUdpCommand((command) => remoteHandlers.udpCommand(command));
  udpSubscribed = true;
}

export async function initControlApi(): Promise<void> {
  if (wsApiSubscribed) return;
  await onWsApiSet((set) => remoteHandlers.wsApiSet(set));
  wsApiSubscribed = true;
}

/** Never rejects: a failed check is the flow's "error" state, which offers the check again. */
export function checkForUpdateAtStart(): Promise<void> {
  return checkForUpdate(false);
}
