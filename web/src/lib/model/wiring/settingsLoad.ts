// Start-up step "settings": the settings document read once, and the theme, mode, language and mixer row taken
// over from it. A failed load leaves the run unable to write the file (see stores/settings.svelte.ts).
import { loadSettings } from '../../bridge/commands';
import { setLocale } from '../../i18n/locale/index.svelte';
import { setMode, setTheme } from '../../theme/index.svelte';
import { mixerPanel } from '../stores/panels.svelte';
import { replaceSettingsCache, settingsStatus } from '../stores/settings.svelte';

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

/** Never throws. */
export async function loadAppSettings(): Promise<void> {
  try {
    const doc = await loadSettings();
    if (doc === null) throw new Error('settings document is null');
    replaceSettingsCache(doc);
    const s = isObject(doc) ? doc : {};
    if (typeof s.theme === 'string') setTheme(s.theme);
    if (s.mode === 'light' || s.mode === 'dark') setMode(s.mode);
    if (typeof s.language === 'string') setLocale(s.language);
    mixerPanel.open = s.mixerOpen === true;
  } catch (e) {
    settingsStatus.loadFailed = true;
    replaceSettingsCache({});
    mixerPanel.open = false;
    console.warn('settings could not be loaded — not writing any', e);
  }
}
