// The four interface settings (theme, mode, language, mixer row) saved together a moment after the last change.
import { currentLocale } from '../../i18n/locale/index.svelte';
import { themeState } from '../../theme/index.svelte';
import { mixerPanel } from '../stores/panels.svelte';
import { savePageSettings, settingsStatus } from '../stores/settings.svelte';

export const UI_SAVE_DELAY_MS = 400;

let uiSaveTimer: ReturnType<typeof setTimeout> | undefined;

/** Saves the four interface settings together, 400 ms after the last change, with the values of that moment. */
export function scheduleUiSave(): void {
  if (settingsStatus.loadFailed) return;
  if (uiSaveTimer !== undefined) clearTimeout(uiSaveTimer);
  uiSaveTimer = setTimeout(() => {
    uiSaveTimer = undefined;
    savePageSettings({
      theme: themeState.id,
      mode: themeState.mode,
      language: currentLocale.id,
      mixerOpen: mixerPanel.open,
    });
  }, UI_SAVE_DELAY_MS);
}

export function toggleMixer(): void {
  mixerPanel.open = !mixerPanel.open;
  scheduleUiSave();
}
