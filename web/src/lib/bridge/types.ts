// Records exchanged with the back end. Field names are the wire names (camelCase JSON keys).

export interface PlayerCfg {
  id: string;
  name: string;
  ip: string;
}

export interface PlayMode {
  automation: boolean;
  randomize: boolean;
}

export interface ZoneStatus {
  online: boolean;
  state: string;
  title: string;
  artist: string;
  album: string;
  durationMs: number;
  positionMs: number;
  volume: number;
  muted: boolean;
  artKey: string;
  coordinatorUuid: string;
  uuid: string;
}

export interface PlayerStatusEvent extends ZoneStatus {
  id: string;
  ip: string;
}

export interface ZoneInfo {
  name: string;
  ip: string;
  uuid: string;
  coordinator: string;
}

export interface DiscoverResult {
  zones: ZoneInfo[];
}

export interface BrowseItem {
  id: string;
  title: string;
  artist: string;
  album: string;
  upnpClass: string;
  albumArtUri: string;
  uri: string;
  durationMs: number;
  metadata: string;
  isContainer: boolean;
}

export interface BrowseResult {
  ok: boolean;
  items: BrowseItem[];
}

export type BrowseKind = 'favorites' | 'playlists' | 'playlist' | 'search';

export type TransportAction = 'play' | 'pause' | 'stop';

export interface UpdateInfo {
  available: boolean;
  current: string;
  latest: string;
  url: string;
  sha256: string;
}

export interface UdpSettings {
  port: number;
  enabled: boolean;
}

export interface WsApiSettings {
  port: number;
  enabled: boolean;
  faderMaxPlus10Db: boolean;
  token: string;
}

export interface WsApiStatus {
  running: boolean;
  error: string;
}

export interface UdpCommand {
  action: 'play' | 'stop';
  player: number;
}

export interface WsApiSet {
  player: number;
  key: 'on' | 'volume' | 'sel';
  value: boolean | number;
}

export interface PushTake {
  label: string;
  artist: string;
  elapsedMs: number;
  durationMs: number;
}

export interface PushPlayer {
  name: string;
  zone: string;
  take: PushTake | null;
  volume: number;
  sel: number;
  favorites: number;
  justConnected?: boolean;
  on: boolean;
}

export interface PushSnapshot {
  players: PushPlayer[];
}

export interface FeedbackAttachment {
  name: string;
  mime: string;
  data: string;
}

export interface FeedbackPayload {
  displayName: string;
  fromEmail: string;
  subject: string;
  htmlBody: string;
  attachments: FeedbackAttachment[];
}

/** The settings document as stored: any JSON value, in practice an object of top-level keys. */
export type SettingsDocument = unknown;

export type SettingsPatch = Record<string, unknown>;
