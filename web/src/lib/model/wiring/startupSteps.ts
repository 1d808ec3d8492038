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

// Each subscription is made once: the guard holds from the first call on, so a second call while the first is still
// waiting shares it instead of subscribing again (which would carry every datagram out twice). A refused subscription
// clears the guard, so a later call tries again.
let udpSubscription: Promise<void> | undefined;
let wsApiSubscription: Promise<void> | undefined;

function once(subscribe: () => Promise<unknown>, clear: () => void): Promise<void> {
  return subscribe().then(
    () => undefined,
    (e: unknown) => {
      clear();
      throw e;
    },
  );
}

export function initUdpRemote(): Promise<void> {
  udpSubscription ??= once(
    () => onUdpCommand((command) => remoteHandlers.udpCommand(command)),
    () => (udpSubscription = undefined),
  );
  return udpSubscription;
}

export function initControlApi(): Promise<void> {
  wsApiSubscription ??= once(
    () => onWsApiSet((set) => remoteHandlers.wsApiSet(set)),
    () => (wsApiSubscription = undefined),
  );
  return wsApiSubscription;
}

/** Never rejects: a failed check is the flow's "error" state, which offers the check again. */
export function checkForUpdateAtStart(): Promise<void> {
  return checkForUpdate(false);
}
