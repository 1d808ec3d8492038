// An effect outside any component, for tests of what re-runs the page's effects. Imported through freshModel, so
// it shares the Svelte runtime instance with the fresh model modules it watches.
import { flushSync } from 'svelte';

export function effectRoot(fn: () => void): () => void {
  return $effect.root(() => {
    $effect(fn);
  });
}

export { flushSync };
