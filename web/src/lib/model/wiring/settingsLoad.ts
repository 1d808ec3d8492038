// Start-up step "settings": the settings document read once, and the theme, mode, language and mixer row taken
// over from it. A failed load leaves the run unable to write the file (see stores/settings.svelte.ts).
import { loadSettings } from '../../bridge/commands';
import { setLocale } from '../../i18n/locale/index.svelte';
import { setMode, setTheme } from '../../theme/index.svelte';
import { mixerPanel } from '../stores/panels.svelte';
import {
  SETTINGS,
  readSetting,
  replaceSettingsCache,
  settingsCacheCopy,
  settingsStatus,
  takeSetting,
} from '../stores/settings.svelte';

/** Never throws. */
export async function loadAppSettings(): Promise<void> {
  try {
    const doc = await loadSettings();
    if (doc === null) throw new Error('settings document is null');
    replaceSettingsCache(doc);
    const s = settingsCacheCopy();
    // The look keeps what local storage gave unless the document holds a usable value.
    const theme = readSetting(s, 'theme');
    if (theme !== undefined) setTheme(theme);
    const mode = readSetting(s, 'mode');
    if (mode !== undefined) setMode(mode);
    const language = readSetting(s, 'language');
    if (language !== undefined) setLocale(language);
    mixerPanel.open = takeSetting(s, 'mixerOpen');
  } catch (e) {
    settingsStatus.loadFailed = true;
    replaceSettingsCache({});
    mixerPanel.open = SETTINGS.mixerOpen.default;
    console.warn('settings could not be loaded — not writing any', e);
  }
}
