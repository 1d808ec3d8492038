// The start-up sequence behind the splash: theme and language from local storage, the window shown, then five
// steps strictly one after the other. A failed step is reported and the next one runs anyway.
import { showMainWindow } from '../../bridge/commands';
import { loadLocale } from '../../i18n/locale/index.svelte';
import { loadTheme } from '../../theme/index.svelte';
import { initPlayers } from './initPlayers';
import { loadAppSettings } from './settingsLoad';
import { checkForUpdateAtStart, initControlApi, initUdpRemote } from './startupSteps';

export interface StartupStep {
  name: string;
  /** Splash progress once the step has ended, whether it succeeded or not. */
  progress: number;
  run: () => Promise<void> | void;
}

/** How long the full bar stays before the shell replaces the splash. */
export const READY_DELAY_MS = 280;

export const STARTUP_STEPS: readonly StartupStep[] = [
  { name: 'settings', progress: 30, run: loadAppSettings },
  { name: 'players', progress: 60, run: initPlayers },
  { name: 'udp remote', progress: 75, run: initUdpRemote },
  { name: 'control api', progress: 88, run: initControlApi },
  { name: 'update check', progress: 100, run: checkForUpdateAtStart },
];

const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function runStartup(
  onProgress: (progress: number) => void,
  steps: readonly StartupStep[] = STARTUP_STEPS,
): Promise<void> {
  loadTheme();
  loadLocale();
  // Not awaited: the window shows the splash while the steps already run. A refusal is left to the host's watchdog.
  showMainWindow().catch(() => undefined);
  for (const step of steps) {
    try {
      await step.run();
    } catch (e) {
      console.warn(`startup: ${step.name} failed (is the page running outside the desktop shell?)`, e);
    }
    onProgress(step.progress);
  }
  await delay(READY_DELAY_MS);
}
