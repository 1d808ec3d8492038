// Keeping the zone list fresh: the discovery runs (cards follow a zone that moved to another address), the quick
// topology re-read for grouping, a zone added by address, and detaching every card.
import { sonosAddZone, sonosDiscover } from '../../bridge/commands';
import { errorText } from '../../bridge/transport';
import type { ZoneInfo } from '../../bridge/types';
import { canonicalAddress } from '../stores/address';
import { cards, resetCardState } from '../stores/cards.svelte';
import { discovery, knownZones } from '../stores/zones.svelte';
import { applyCards, saveCards } from './cardSet';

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
    zones = zonesOf(await sonosAddZone(canonicalAddress(address)));
  } catch (e) {
    console.warn('add zone failed', e);
  }
  if (zones.length === 0) return undefined;
  knownZones.list = zones;
  return zones.length;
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
