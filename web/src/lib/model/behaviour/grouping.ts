// Grouping from the player card: joining the group another zone leads, and leaving a group.
import { sonosGroupJoin, sonosLeaveGroup } from '../../bridge/commands';
import { translate } from '../../i18n/locale/index.svelte';
import { patchStatus, zoneStatus } from '../stores/players.svelte';
import { showToast } from '../stores/toasts.svelte';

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
