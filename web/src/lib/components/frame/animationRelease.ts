// WebKitGTK keeps every Web Animation on its document's timeline once it has finished or been cancelled, and with it
// everything its handlers reach: Svelte's transitions reach their element, so each toast and drawer that came and
// went stayed in memory for the page's life (several kilobytes a toast, hours of toasts in a long session). Taking an
// animation off the timeline when it is over lets the engine free it. A finished animation still holds its last frame
// on its element (`fill: forwards`: an overlay that has faded out waits at zero opacity for its drawer to finish), so
// it is let go only once that element has left the document.

const SWEEP_MS = 1000;

const held = new Set<Animation>();
let sweepTimer: ReturnType<typeof setTimeout> | undefined;

function over(animation: Animation): boolean {
  if (animation.playState === 'idle') return true; // cancelled: it no longer shows anything
  const target = animation.effect instanceof KeyframeEffect ? animation.effect.target : null;
  return target === null || !target.isConnected;
}

function release(animation: Animation): void {
  held.delete(animation);
  animation.timeline = null;
}

function sweep(): void {
  sweepTimer = undefined;
  for (const animation of held) if (over(animation)) release(animation);
  if (held.size > 0) sweepTimer = setTimeout(sweep, SWEEP_MS);
}

function ended(animation: Animation): void {
  // Judged after every handler of the event has run: Svelte removes the element or cancels the animation there.
  queueMicrotask(() => {
    if (animation.timeline === null) return;
    if (over(animation)) {
      release(animation);
      return;
    }
    held.add(animation);
    sweepTimer ??= setTimeout(sweep, SWEEP_MS);
  });
}

/** Makes every animation the page starts with `Element.animate` leave its timeline once it is over. */
export function releaseEndedAnimations(): void {
  if (typeof Element === 'undefined' || typeof Element.prototype.animate !== 'function') return;
  const animate = Element.prototype.animate;
  Element.prototype.animate = function (this: Element, ...args: Parameters<Element['animate']>): Animation {
    const animation = animate.apply(this, args);
    const onEnd = () => ended(animation);
    animation.addEventListener('finish', onEnd);
    animation.addEventListener('cancel', onEnd);
    return animation;
  };
}
