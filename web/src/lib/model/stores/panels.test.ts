import { expect, test } from 'vitest';
import { aboutPanel, closeHistory, historyPanel, openAbout, openHistory } from './panels.svelte';

test('the Version History is entered from About and leads back to it', () => {
  openAbout();
  openHistory();
  expect([aboutPanel.open, historyPanel.open]).toEqual([false, true]);
  closeHistory();
  expect([aboutPanel.open, historyPanel.open]).toEqual([true, false]);
});
