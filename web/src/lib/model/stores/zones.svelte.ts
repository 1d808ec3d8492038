// The household as zone control last reported it: the zone list, the state of the discovery that refreshes it, and
// the grouping reads of the player card. Discovery and grouping themselves live in behaviour/.
import type { ZoneInfo } from '../../bridge/types';
import { cardStatus } from './cards.svelte';

export type DiscoveryState = 'idle' | 'running' | 'done' | 'error';

/** Replaced whole by its three writers, never edited in place. */
class KnownZones {
  list: ZoneInfo[] = $state.raw([]);
}
export const knownZones = new KnownZones();

export const discovery: { state: DiscoveryState; error: string } = $state({ state: 'idle', error: '' });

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
