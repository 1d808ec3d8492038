// The update flow: one silent check at start, a check whenever the user asks, and the install on request.
// Each operation sets its busy state before its first wait, so at most one check_update or run_update is ever
// outstanding, however often the buttons are pressed.
import { checkUpdate, runUpdate } from '../../bridge/commands';
import type { UpdateInfo } from '../../bridge/types';
import { translate } from '../../i18n/locale/index.svelte';
import { showToast } from '../stores/toasts.svelte';

export type UpdateFlowState = 'idle' | 'checking' | 'available' | 'current' | 'downloading' | 'error';

export interface UpdateState {
  state: UpdateFlowState;
  current: string;
  latest: string;
  url: string;
  sha256: string;
}

export const DOWNLOADING_TOAST_MS = 8000;
export const DOWNLOAD_FAILED_TOAST_MS = 6000;

/** Not persisted: every start begins at "idle". */
export const updateState: UpdateState = $state({ state: 'idle', current: '', latest: '', url: '', sha256: '' });

function readUpdateInfo(answer: unknown): UpdateInfo {
  if (answer === null || typeof answer !== 'object') throw new Error('check_update answered no record');
  const a = answer as Record<string, unknown>;
  const text = (key: string) => {
    if (typeof a[key] !== 'string') throw new Error(`check_update answered no text for ${key}`);
    return a[key] as string;
  };
  if (typeof a.available !== 'boolean') throw new Error('check_update answered no flag for available');
  return { available: a.available, current: text('current'), latest: text('latest'), url: text('url'), sha256: text('sha256') };
}

/**
 * Asks the back end whether a newer version exists. With manual true it also answers the user: it installs at once
 * when one exists, else says the program is up to date. A failed check only leaves "error" and a console warning.
 * Never rejects.
 */
export async function checkForUpdate(manual = false): Promise<void> {
  if (updateState.state === 'checking' || updateState.state === 'downloading') return;
  updateState.state = 'checking';
  try {
    const info = readUpdateInfo(await checkUpdate());
    updateState.current = info.current;
    updateState.latest = info.latest;
    updateState.url = info.url;
    updateState.sha256 = info.sha256;
    updateState.state = info.available ? 'available' : 'current';
    if (!manual) return;
    if (info.available) await installUpdate();
    else showToast(translate('update.upToDate'), 'success');
  } catch (e) {
    console.warn('update check failed', e);
    updateState.state = 'error';
  }
}

/**
 * Has the back end download, verify and start the installer the last check named. On success the program ends;
 * a failure offers the install again. Never rejects.
 */
export async function installUpdate(): Promise<void> {
  if (updateState.state !== 'available' || updateState.url === '') return;
  updateState.state = 'downloading';
  showToast(translate('update.downloadingToast'), 'info', DOWNLOADING_TOAST_MS);
  try {
    await runUpdate(updateState.url, updateState.sha256);
    // The host ends the program once the installer runs; an answer without that changes nothing.
  } catch (e) {
    console.warn('update download failed', e);
    updateState.state = 'available';
    showToast(translate('update.downloadFailedToast'), 'error', DOWNLOAD_FAILED_TOAST_MS);
  }
}
