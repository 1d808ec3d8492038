// One wrapper per command of the host and one per event. Each builds the argument object under the command's
// parameter names and passes the answer or the rejection through unchanged: no retry, no time-out, no catching.
import { invokeCommand, listenEvent, type Unlisten } from './transport';
import type {
  BrowseItem,
  BrowseKind,
  BrowseResult,
  DiscoverResult,
  FeedbackPayload,
  PlayMode,
  PlayerCfg,
  PlayerStatusEvent,
  PushSnapshot,
  SettingsDocument,
  SettingsPatch,
  TransportAction,
  UdpCommand,
  UdpSettings,
  UpdateInfo,
  WsApiSet,
  WsApiSettings,
  WsApiStatus,
} from './types';

export const EVENT_STATUS = 'sonos://status';
export const EVENT_UDP_COMMAND = 'udp-command';
export const EVENT_WS_API_SET = 'ws-api:set';

const call = <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => invokeCommand(cmd, args) as Promise<T>;

export const appVersion = () => call<string>('app_version');
export const machineSerial = () => call<string>('machine_serial');
export const showMainWindow = () => call<null>('show_main_window');
export const probeUrl = (url: string) => call<boolean>('probe_url', { url });
export const openUrl = (url: string) => call<null>('open_url', { url });
export const checkUpdate = () => call<UpdateInfo>('check_update');
export const runUpdate = (url: string, sha256: string) => call<null>('run_update', { url, sha256 });
export const loadSettings = () => call<SettingsDocument>('load_settings');
export const saveSettings = (settings: SettingsPatch) => call<null>('save_settings', { settings });
export const sendFeedback = (payload: FeedbackPayload) => call<null>('send_feedback', { payload });

export const sonosDiscover = (deep = false) => call<DiscoverResult>('sonos_discover', { deep });
export const sonosAddZone = (ip: string) => call<DiscoverResult>('sonos_add_zone', { ip });
export const sonosSetPlayers = (players: readonly PlayerCfg[]) =>
  call<null>('sonos_set_players', { players: players.map(({ id, name, ip }) => ({ id, name, ip })) });
export const sonosTransport = (id: string, action: TransportAction) => call<boolean>('sonos_transport', { id, action });
export const sonosSetVolume = (id: string, volume: number) => call<boolean>('sonos_set_volume', { id, volume });
export const sonosSetMute = (id: string, mute: boolean) => call<boolean>('sonos_set_mute', { id, mute });
export const sonosSeek = (id: string, positionMs: number) => call<boolean>('sonos_seek', { id, positionMs });
export const sonosLeaveGroup = (id: string) => call<boolean>('sonos_leave_group', { id });
export const sonosGroupJoin = (uuid: string, targetUuid: string) => call<boolean>('sonos_group_join', { uuid, targetUuid });
export const sonosBrowse = (id: string, kind: BrowseKind, arg = '', refresh = false) =>
  call<BrowseResult>('sonos_browse', { id, kind, arg, refresh });
export const sonosPlayItem = (
  id: string,
  item: Pick<BrowseItem, 'uri' | 'metadata'>,
  track = 0,
  mode: PlayMode = { automation: false, randomize: false },
) => call<boolean>('sonos_play_item', { id, uri: item.uri, metadata: item.metadata, track, mode });
export const sonosArtwork = (id: string, artKey: string) => call<string>('sonos_artwork', { id, artKey });

export const wsApiStatus = () => call<WsApiStatus>('ws_api_status');
export const getUdpSettings = () => call<UdpSettings>('get_udp_settings');
export const setUdpSettings = (settings: UdpSettings) => call<null>('set_udp_settings', { settings });
export const getWsApiSettings = () => call<WsApiSettings>('get_ws_api_settings');
export const setWsApiSettings = (settings: WsApiSettings) => call<null>('set_ws_api_settings', { settings });
export const wsApiPush = (snapshot: PushSnapshot) => call<null>('ws_api_push', { snapshot });

export const onSonosStatus = (handler: (status: PlayerStatusEvent) => void): Promise<Unlisten> =>
  listenEvent(EVENT_STATUS, handler as (payload: unknown) => void);
export const onUdpCommand = (handler: (command: UdpCommand) => void): Promise<Unlisten> =>
  listenEvent(EVENT_UDP_COMMAND, handler as (payload: unknown) => void);
export const onWsApiSet = (handler: (set: WsApiSet) => void): Promise<Unlisten> =>
  listenEvent(EVENT_WS_API_SET, handler as (payload: unknown) => void);
