import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { type Model, freshModel, seedCards, status, useModelClock } from '../../../test/playerModel';

let m: Model;

beforeEach(async () => {
  useModelClock();
  m = await freshModel();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('finding a card by id', () => {
  // Each step changes the set after every id has been looked up, so the index is warm and then stale.
  const steps: [string, () => void][] = [
    ['cards added', () => m.cardSet.setCardCount(6)],
    ['cards removed from the end', () => m.cardSet.setCardCount(3)],
    ['a card moved to the front', () => m.cards.cards.unshift(m.cards.cards.splice(2, 1)[0]!)],
    ['a card removed from the middle', () => void m.cards.cards.splice(1, 1)],
    ['a card replaced by a new object under the same id', () => (m.cards.cards[0] = { ...m.cards.cards[0]! })],
    [
      'a location loaded over the set',
      () => {
        m.cardSet.setCardCount(4);
        const saved = m.locationActions.saveLocation('Main');
        m.cardSet.setCardCount(1);
        m.locationActions.loadLocation(saved.id);
      },
    ],
    [
      'the set emptied and refilled in another order',
      () => {
        const before = m.cards.cards.map((c) => ({ ...c }));
        m.cards.cards.length = 0;
        m.cards.cards.push(...before.reverse());
      },
    ],
    ['the set emptied', () => (m.cards.cards.length = 0)],
    ['the set restored', () => void seedCards(m, ['10.0.0.1', '10.0.0.2'])],
  ];

  test('answers as a walk of the set does, through every kind of change', () => {
    seedCards(m, ['10.0.0.1', '10.0.0.2', '10.0.0.3', '10.0.0.4']);
    // Ids of the set first: an id not in it walks the set and so renews the index.
    const seen = new Set<string>();
    const lookAll = () => {
      const present = m.cards.cards.map((c) => c.id);
      for (const id of [...present, ...seen, 'nobody']) {
        expect(m.cards.findCard(id)).toBe(m.cards.cards.find((c) => c.id === id));
        seen.add(id);
      }
    };
    lookAll();
    for (const [name, change] of steps) {
      change();
      try {
        lookAll();
      } catch (e) {
        throw new Error(`after "${name}": ${String(e)}`);
      }
    }
  });

  test('a status reaches the card that holds its id after the set was reordered, and none after it left', () => {
    const [a, b] = seedCards(m, ['10.0.0.1', '10.0.0.2']);
    m.status.applyStatus(status(a!, '10.0.0.1'));
    m.status.applyStatus(status(b!, '10.0.0.2'));
    m.cards.cards.reverse();
    m.status.applyStatus(status(a!, '10.0.0.1', { title: 'Moved' }));
    expect(m.cards.cardStatus(a!)?.title).toBe('Moved');
    m.cards.cards.splice(1, 1);
    m.status.applyStatus(status(a!, '10.0.0.1', { title: 'Gone' }));
    expect(m.cards.cardStatus(a!)?.title).toBe('Moved');
  });
});
