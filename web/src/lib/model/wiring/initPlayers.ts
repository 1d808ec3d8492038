// Start-up step "players": the card set, takes, play mode and locations restored from the settings, status intake
// subscribed, the set handed to zone control, then the favourites and a quick discovery without waiting.
import { onSonosStatus, sonosSetPlayers } from '../../bridge/commands';
import { translate } from '../../i18n/locale/index.svelte';
import { autoAssignFirstCard, playerConfigs, saveCards } from '../behaviour/cardSet';
import { discoverZones } from '../behaviour/discovery';
import { loadRemoteFavorites } from '../behaviour/remote';
import { applyStatus } from '../behaviour/status';
import { cards, newCard } from '../stores/cards.svelte';
import { savedLocations } from '../stores/locations.svelte';
import { playMode, remoteFavorites, startClock, takes } from '../stores/players.svelte';
import { settingsCacheCopy, settingsStatus, takeSetting } from '../stores/settings.svelte';
import { showToast } from '../stores/toasts.svelte';

export const SETTINGS_FAILED_TOAST_MS = 12_000;

/** Start-up step "players": restores play mode, cards, takes and locations and brings the zone side up. */
export async function initPlayers(): Promise<void> {
  const doc = settingsCacheCopy();
  Object.assign(playMode, takeSetting(doc, 'playlist'));
  for (const { loaded, ...card } of takeSetting(doc, 'players')) {
    cards.push(card);
    if (loaded) takes.set(card.id, loaded);
  }
  savedLocations.push(...takeSetting(doc, 'locations'));
  if (settingsStatus.loadFailed) {
    showToast(translate('config.settingsLoadFailed'), 'error', SETTINGS_FAILED_TOAST_MS);
    console.warn('settings did not load — the card set on screen is not being saved');
  }
  const isNew = cards.length === 0;
  if (isNew) cards.push(newCard(0));
  startClock();
  await onSonosStatus(applyStatus);
  await sonosSetPlayers(playerConfigs());
  if (isNew) saveCards();
  void loadRemoteFavorites();
  void discoverZones().then(() => {
    if (isNew) autoAssignFirstCard();
    if (remoteFavorites.items.length === 0) void loadRemoteFavorites();
  });
}
