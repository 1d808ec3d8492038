import { focusTrap } from './focusTrap';

/** Svelte action: a focus trap for as long as the element exists (it goes only after its closing motion). */
export function trap(node: HTMLElement): { destroy(): void } {
  const handle = focusTrap(node);
  return { destroy: () => handle.destroy() };
}
