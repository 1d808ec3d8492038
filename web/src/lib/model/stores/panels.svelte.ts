// Which on-demand panels are shown. Each store is independent: opening one never closes another. Toggling the
// mixer row, which is saved, is behaviour/uiSettings.ts.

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

// Credits, licence and Version History are pages under About: each is entered from About, which closes in the same
// instant, and closing it by any means opens About again.
export const creditsPanel: PanelStore = $state({ open: false });
export const licencePanel: PanelStore = $state({ open: false });
export const historyPanel: PanelStore = $state({ open: false });

function enterFromAbout(panel: PanelStore): void {
  closeAbout();
  panel.open = true;
}
function leaveToAbout(panel: PanelStore): void {
  panel.open = false;
  openAbout();
}

export const openCredits = (): void => enterFromAbout(creditsPanel);
export const closeCredits = (): void => leaveToAbout(creditsPanel);
export const openLicence = (): void => enterFromAbout(licencePanel);
export const closeLicence = (): void => leaveToAbout(licencePanel);
export const openHistory = (): void => enterFromAbout(historyPanel);
export const closeHistory = (): void => leaveToAbout(historyPanel);
