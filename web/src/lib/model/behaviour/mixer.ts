// The mixer row's scale: linear in dB from -40 dB at the bottom of the travel to 0 dB at the top.
import type { PlayerStatusEvent } from '../../bridge/types';
import type { Take } from '../stores/players.svelte';

export const MIXER_FLOOR_DB = -40;
/** Half the cap's height: the cap's centre follows the pointer. */
export const CAP_HALF_PX = 10;

export type StripStatus = 'playing' | 'loaded' | 'idle';

export const STRIP_COLOURS: Record<StripStatus, string> = {
  playing: '#ef4444',
  loaded: '#16a34a',
  idle: '#1e6fb8',
};

export function mixerDbFromPercent(p: number): number {
  if (!(p > 0)) return MIXER_FLOOR_DB;
  return Math.max(MIXER_FLOOR_DB, 20 * Math.log10(p / 100));
}

export function mixerPercentFromDb(db: number): number {
  return Math.round(100 * 10 ** (db / 20));
}

/** 0 (bottom) to 1 (top). */
export function faderPosition(percent: number): number {
  return (mixerDbFromPercent(percent) - MIXER_FLOOR_DB) / -MIXER_FLOOR_DB;
}

/** "−∞ dB" at 0 %, else the whole dB with a hyphen-minus, never "-0". */
export function mixerReadout(percent: number): string {
  if (!(percent > 0)) return '\u2212\u221E dB';
  const db = Math.round(mixerDbFromPercent(percent));
  return `${db === 0 ? 0 : db} dB`;
}

/** The level at a pointer's y in window coordinates, for a fader body whose travel starts at `top`. */
export function percentAtPointer(y: number, top: number, travel: number): number {
  const n = 1 - Math.min(travel, Math.max(0, y - top - CAP_HALF_PX)) / travel;
  if (n <= 0.001) return 0;
  return Math.min(100, Math.max(1, mixerPercentFromDb(MIXER_FLOOR_DB - MIXER_FLOOR_DB * n)));
}

export function stripStatus(status: PlayerStatusEvent | undefined, take: Take | undefined): StripStatus {
  if (status?.state === 'PLAYING') return 'playing';
  if (take && !take.started) return 'loaded';
  return 'idle';
}
