// The rules behind the Configuration drawer: reading its number fields, naming locations, adding a zone by address,
// and the remote-control settings of its System tab. The drawer is mounted once, so one instance of each form lives
// for the whole run and keeps what was typed while the drawer is closed.
import { getUdpSettings, getWsApiSettings, setUdpSettings, setWsApiSettings, wsApiStatus } from '../../bridge/commands';
import { errorText } from '../../bridge/transport';
import { translate } from '../../i18n/locale/index.svelte';
import { MAX_CARDS, cards, defaultCardName } from '../stores/cards.svelte';
import { savedLocations } from '../stores/locations.svelte';
import { isDottedQuad } from '../stores/address';
import { SETTINGS } from '../stores/settings.svelte';
import { showToast } from '../stores/toasts.svelte';
import { discovery } from '../stores/zones.svelte';
import { renameCard } from './cardSet';
import { addZoneByAddress, discoverZones } from './discovery';
import { loadLocation, renameLocation, saveLocation } from './locationActions';

export const MAX_PORT = 65535;
/** How long a refused remote-control change stays on screen. */
export const REMOTE_ERROR_TOAST_MS = 8000;

/** The field's text as a whole number from min to max, or undefined. */
export function wholeNumberIn(text: string, min: number, max: number): number | undefined {
  const trimmed = text.trim();
  if (trimmed === '') return undefined;
  const n = Number(trimmed);
  return Number.isInteger(n) && n >= min && n <= max ? n : undefined;
}

export const parseCardCount = (text: string): number | undefined => wholeNumberIn(text, 1, MAX_CARDS);
export const parsePort = (text: string): number | undefined => wholeNumberIn(text, 1, MAX_PORT);

/** A name field left blank takes the card's zone name, or its default name when it has no zone. */
export function restoreBlankName(id: string): void {
  const position = cards.findIndex((c) => c.id === id);
  const card = cards[position];
  if (!card || card.name.trim() !== '') return;
  renameCard(id, card.zone !== '' ? card.zone : defaultCardName(position));
}

/** Loads a saved location from the drawer (its pulldown or its list) and says so. */
export function loadLocationAndTell(id: string): void {
  const location = savedLocations.find((l) => l.id === id);
  if (!location) return;
  const name = location.name;
  loadLocation(id);
  showToast(translate('config.locationLoaded', { name }), 'info');
}

/** What the drawer does each time it opens: a quick search unless one ran already, and the remote settings once. */
export function onDialogOpened(remote: RemoteSettings): void {
  if (discovery.state === 'idle') void discoverZones();
  void remote.load();
}

/** A location being named: a new one, or an existing one by id. */
export type LocationEdit = { kind: 'new' } | { kind: 'rename'; id: string };

export class LocationNaming {
  editing: LocationEdit | undefined = $state();
  name = $state('');

  get namingNew(): boolean {
    return this.editing?.kind === 'new';
  }

  isRenaming(id: string): boolean {
    return this.editing?.kind === 'rename' && this.editing.id === id;
  }

  startNew(): void {
    this.editing = { kind: 'new' };
    this.name = '';
  }

  startRename(id: string): void {
    const location = savedLocations.find((l) => l.id === id);
    if (!location) return;
    this.editing = { kind: 'rename', id };
    this.name = location.name;
  }

  /** A blank name makes nothing and keeps an old name; the naming ends either way. */
  commit(): void {
    const editing = this.editing;
    if (!editing) return;
    const trimmed = this.name.trim();
    if (trimmed !== '') {
      if (editing.kind === 'new') saveLocation(trimmed);
      else renameLocation(editing.id, trimmed);
    }
    this.cancel();
  }

  /** Also empties the name, so that the commit of the field losing the focus as it goes does nothing. */
  cancel(): void {
    this.editing = undefined;
    this.name = '';
  }
}

export class ManualZoneForm {
  ip = $state('');
  busy = $state(false);
  /** Resolved once, so it keeps the language it was raised in. */
  error = $state('');

  get canAdd(): boolean {
    return !this.busy && this.ip.trim() !== '';
  }

  async add(): Promise<void> {
    // Enter in the field reaches here too; one request at a time, as the disabled button says.
    if (this.busy) return;
    const address = this.ip.trim();
    if (!isDottedQuad(address)) {
      this.error = translate('config.ipInvalid');
      return;
    }
    this.error = '';
    this.busy = true;
    try {
      const count = await addZoneByAddress(address);
      if (count === undefined) {
        this.error = translate('config.zoneNotFound', { ip: address });
      } else {
        // An address typed while this one was asked for stays in the field.
        if (this.ip.trim() === address) this.ip = '';
        showToast(translate('config.zonesAdded', { count }), 'info');
      }
    } finally {
      this.busy = false;
    }
  }
}

export type ApiState = 'running' | 'error' | 'disabled';

export const API_STATE_LABEL: Record<ApiState, string> = {
  running: 'config.wsApiRunning',
  error: 'config.wsApiFailed',
  disabled: 'config.wsApiDisabled',
};

/**
 * The UDP remote's and the control API's settings as the System tab shows them. Read from the host once; after
 * that only the user's changes and the status reads that follow a control-API change move them. Every change sends
 * its server's whole record.
 */
export class RemoteSettings {
  loaded = $state(false);
  udpPort = $state(SETTINGS.udp.default.port);
  udpEnabled = $state(SETTINGS.udp.default.enabled);
  apiPort = $state(SETTINGS.wsApi.default.port);
  apiEnabled = $state(SETTINGS.wsApi.default.enabled);
  apiPlus10 = $state(SETTINGS.wsApi.default.faderMaxPlus10Db);
  apiToken = $state(SETTINGS.wsApi.default.token);
  apiRunning = $state(false);
  apiError = $state('');
  // A change made while the first read is out wins over what that read brings.
  private udpChanged = false;
  private apiChanged = false;

  get apiState(): ApiState {
    if (!this.apiEnabled) return 'disabled';
    return this.apiRunning ? 'running' : 'error';
  }

  get showNoTokenWarning(): boolean {
    return this.loaded && this.apiEnabled && this.apiToken === '';
  }

  get shownApiError(): string {
    return this.apiState === 'error' ? this.apiError : '';
  }

  /** Asks once per run; a failed read keeps the defaults and is not repeated. */
  async load(): Promise<void> {
    if (this.loaded) return;
    this.loaded = true;
    let udp, api;
    try {
      const [udpAnswer, apiAnswer] = await Promise.all([getUdpSettings(), getWsApiSettings()]);
      udp = SETTINGS.udp.read(udpAnswer);
      api = SETTINGS.wsApi.read(apiAnswer);
      if (!udp || !api) throw new Error('unexpected answer');
    } catch (e) {
      console.warn('remote-control settings failed to load', e);
      return;
    }
    if (!this.udpChanged) {
      this.udpPort = udp.port;
      this.udpEnabled = udp.enabled;
    }
    if (!this.apiChanged) {
      this.apiPort = api.port;
      this.apiEnabled = api.enabled;
      this.apiPlus10 = api.faderMaxPlus10Db;
      this.apiToken = api.token;
    }
    await this.refreshApiStatus();
  }

  async refreshApiStatus(): Promise<void> {
    try {
      const status = await wsApiStatus();
      this.apiRunning = status?.running === true;
      this.apiError = typeof status?.error === 'string' ? status.error : '';
    } catch {
      // The pill keeps the last reading.
    }
  }

  async saveUdp(): Promise<void> {
    this.udpChanged = true;
    try {
      await setUdpSettings({ port: this.udpPort, enabled: this.udpEnabled });
    } catch (e) {
      showToast(errorText(e), 'error', REMOTE_ERROR_TOAST_MS);
    }
  }

  async saveApi(): Promise<void> {
    this.apiChanged = true;
    try {
      await setWsApiSettings({
        port: this.apiPort,
        enabled: this.apiEnabled,
        faderMaxPlus10Db: this.apiPlus10,
        token: this.apiToken,
      });
    } catch (e) {
      showToast(errorText(e), 'error', REMOTE_ERROR_TOAST_MS);
    }
    await this.refreshApiStatus();
  }

  /** A port typed into a field: the number, or undefined after telling the user (the field shows the old port again). */
  validatePort(text: string): number | undefined {
    const port = parsePort(text);
    if (port === undefined) showToast(translate('config.portInvalid'), 'error');
    return port;
  }

  /** False when the text was refused and the field must show the current port again. */
  changeUdpPort(text: string): boolean {
    const port = this.validatePort(text);
    if (port === undefined) return false;
    this.udpPort = port;
    void this.saveUdp();
    return true;
  }

  changeApiPort(text: string): boolean {
    const port = this.validatePort(text);
    if (port === undefined) return false;
    this.apiPort = port;
    void this.saveApi();
    return true;
  }

  setUdpEnabled(on: boolean): void {
    this.udpEnabled = on;
    void this.saveUdp();
  }

  setApiEnabled(on: boolean): void {
    this.apiEnabled = on;
    void this.saveApi();
  }

  setApiPlus10(on: boolean): void {
    this.apiPlus10 = on;
    void this.saveApi();
  }

  /** Returns the token as kept, trimmed, for the field to show. */
  changeToken(text: string): string {
    this.apiToken = text.trim();
    void this.saveApi();
    return this.apiToken;
  }
}
