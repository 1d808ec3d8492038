// Which on-demand panels are shown. Each store is independent: opening one never closes another.
import { scheduleUiSave } from './settings.svelte';

export interface PanelStore {
  open: boolean;
}

export const aboutPanel: PanelStore = $state({ open: false });
export const newsPanel: PanelStore = $state({ open: false });
export const manualPanel: PanelStore = $state({ open: false });
export const feedbackPanel: PanelStore = $state({ open: false });
export const configPanel: PanelStore = $state({ open: false });
export const mixerPanel: PanelStore = $state({ open: false });

export function openAbout(): void {
  aboutPanel.open = true;
}
export function closeAbout(): void {
  aboutPanel.open = false;
}
export function openNews(): void {
  newsPanel.open = true;
}
export function closeNews(): void {
  newsPanel.open = false;
}
export function openManual(): void {
  manualPanel.open = true;
}
export function closeManual(): void {
  manualPanel.open = false;
}
export function openFeedback(): void {
  feedbackPanel.open = true;
}
export function closeFeedback(): void {
  feedbackPanel.open = false;
}
export function openConfig(): void {
  configPanel.open = true;
}
export function closeConfig(): void {
  configPanel.open = false;
}

export function toggleMixer(): void {
  mixerPanel.open = !mixerPanel.open;
  scheduleUiSave();
}

// The Version History is a page under About: entered from it and left back to it.
export const historyPanel: PanelStore = $state({ open: false });

export function openHistory(): void {
  closeAbout();
  historyPanel.open = true;
}
export function closeHistory(): void {
  historyPanel.open = false;
  openAbout();
}
