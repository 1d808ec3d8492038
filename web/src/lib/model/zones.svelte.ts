// The household as zone control last reported it: the zone list, the discovery runs that refresh it, zones added by
// address, detaching every card, and the grouping queries and actions of the player card.
import { errorText } from '../bridge/transport';
import { sonosAddZone, sonosDiscover, sonosGroupJoin, sonosLeaveGroup } from '../bridge/commands';
import type { ZoneInfo } from '../bridge/types';
import { translate } from '../i18n/locale/index.svelte';
import { applyCards, cardStatus, cards, resetCardState, saveCards } from './cards.svelte';
import { patchStatus, zoneStatus } from './players.svelte';
import { showToast } from './toasts.svelte';

export type DiscoveryState = 'idle' | 'running' | 'done' | 'error';

/** Replaced whole by its three writers, never edited in place. */
class KnownZones {
  list: ZoneInfo[] = $state.raw([]);
}
export const knownZones = new KnownZones();

export const discovery: { state: DiscoveryState; error: string } = $state({ state: 'idle', error: '' });

let topologyBusy = false;
let topologyRerun = false;

const zonesOf = (answer: unknown): ZoneInfo[] => {
  const zones = (answer as { zones?: unknown } | null)?.zones;
  return Array.isArray(zones) ? (zones as ZoneInfo[]) : [];
};

/** One discovery; returns at once while another runs. Never fails. */
export async function discoverZones(deep = false): Promise<void> {
  if (discovery.state === 'running') return;
  discovery.state = 'running';
  discovery.error = '';
  try {
    const zones = zonesOf(await sonosDiscover(deep));
    knownZones.list = zones;
    let moved = false;
    for (const card of cards) {
      if (card.ip === '') continue;
      const atAddress = zones.find((z) => z.ip === card.ip);
      if (atAddress) {
        card.zone = atAddress.name;
        continue;
      }
      // The zone has moved to another address: the card follows it by name.
      const byName = card.zone !== '' ? zones.find((z) => z.name === card.zone) : undefined;
      if (byName) {
        card.ip = byName.ip;
        moved = true;
      }
    }
    if (moved) applyCards();
    else saveCards();
    discovery.state = 'done';
  } catch (e) {
    discovery.state = 'error';
    discovery.error = errorText(e);
    console.warn('zone discovery failed', e);
  }
}

/** A quick re-read of the zone list for grouping; requests during a pass collapse into one more pass. */
export async function refreshTopology(): Promise<void> {
  if (topologyBusy) {
    topologyRerun = true;
    return;
  }
  topologyBusy = true;
  try {
    do {
      topologyRerun = false;
      const zones = zonesOf(await sonosDiscover(false));
      if (zones.length === 0) break;
      knownZones.list = zones;
    } while (topologyRerun);
  } catch (e) {
    console.warn('zone topology refresh failed', e);
  } finally {
    topologyBusy = false;
  }
}

/** The number of zones now known, or undefined when nothing answered at the address. */
export async function addZoneByAddress(address: string): Promise<number | undefined> {
  let zones: ZoneInfo[] = [];
  try {
    zones = zonesOf(await sonosAddZone(address.trim()));
  } catch (e) {
    console.warn('add zone failed', e);
  }
  if (zones.length === 0) return undefined;
  knownZones.list = zones;
  return zones.length;
}

const DOTTED_QUAD = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

export function isDottedQuad(text: string): boolean {
  const m = DOTTED_QUAD.exec(text.trim());
  return m !== null && m.slice(1).every((part) => Number(part) <= 255);
}

export function clearZones(): void {
  for (const card of cards) {
    if (card.ip === '') continue;
    card.ip = '';
    card.zone = '';
    resetCardState(card.id, true);
  }
  applyCards();
}

export function isFollower(id: string): boolean {
  return (cardStatus(id)?.coordinatorUuid ?? '') !== '';
}

export function leaderName(id: string): string {
  const leader = cardStatus(id)?.coordinatorUuid ?? '';
  if (leader === '') return '';
  return knownZones.list.find((z) => z.uuid === leader)?.name ?? '';
}

const leads = (z: ZoneInfo): boolean => z.coordinator === '' || z.coordinator === z.uuid;

/** Zones a card can join: leaders with a uuid, other than the card's own zone. */
export function groupTargets(ownUuid: string): ZoneInfo[] {
  return knownZones.list.filter((z) => z.uuid !== '' && z.uuid !== ownUuid && leads(z));
}

export async function groupWith(id: string, targetUuid: string): Promise<void> {
  const uuid = zoneStatus.get(id)?.s.uuid ?? '';
  if (uuid === '') return;
  // Shown as a spine at once; the next status confirms or corrects it.
  patchStatus(id, { coordinatorUuid: targetUuid });
  try {
    if (!(await sonosGroupJoin(uuid, targetUuid))) showToast(translate('player.commandFailed'), 'error');
  } catch (e) {
    console.warn('group with failed', e);
    showToast(translate('player.commandFailed'), 'error');
  }
}

export async function leaveGroup(id: string): Promise<void> {
  try {
    if (!(await sonosLeaveGroup(id))) showToast(translate('player.commandFailed'), 'error');
  } catch (e) {
    console.warn('leave group failed', e);
    showToast(translate('player.commandFailed'), 'error');
  }
}
