// Start-up steps 2 to 5:
// - initPlayers (cards.svelte.ts): restores the play mode, cards, takes and locations from the settings, subscribes to
//   sonos://status, hands the cards over with sonos_set_players, then reads the favourites and runs a quick discovery
//   without waiting.
// - initUdpRemote / initControlApi: subscribe once; the handlers carry the commands out on the cards.
// - checkForUpdateAtStart: the silent update check; the update flow keeps the answer.
import { checkUpdate, onUdpCommand, onWsApiSet } from '../bridge/commands';
import type { UdpCommand, UpdateInfo, WsApiSet } from '../bridge/types';
import { handleUdpCommand, onWsApiSetEvent } from './remote';

export { initPlayers, SETTINGS_FAILED_TOAST_MS } from './cards.svelte';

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

export const updateCheck: { info: UpdateInfo | null; failed: boolean } = { info: null, failed: false };

export async function checkForUpdateAtStart(): Promise<void> {
  try {
    updateCheck.info = await checkUpdate();
    updateCheck.failed = false;
  } catch {
    updateCheck.failed = true;
  }
}
