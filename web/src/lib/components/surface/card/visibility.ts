// One IntersectionObserver per scrolling strip: tells a card whether it is on screen (or about to be), so that work
// only a viewer could notice, such as following every status or the position ticking four times a second, is done
// for visible cards alone.

type Listener = (visible: boolean) => void;

const listeners = new Map<Element, Listener>();
const observers = new WeakMap<Element, IntersectionObserver>();

// The margin counts from the strip's own edges: measured from the window's, it would be cut away by the strip's
// clipping and a card would only be told once it is already in sight.
function shared(scroller: Element): IntersectionObserver {
  let observer = observers.get(scroller);
  if (!observer) {
    // About one card on each side, so a card scrolled into view is already current.
    observer = new IntersectionObserver(
      (entries) => {
        for (const e of entries) listeners.get(e.target)?.(e.isIntersecting);
      },
      { root: scroller, rootMargin: '0px 400px' },
    );
    observers.set(scroller, observer);
  }
  return observer;
}

/**
 * Calls `listener` whenever the element comes into or leaves the view of `scroller` (the element that scrolls it);
 * returns the function that stops it.
 */
export function watchVisibility(element: Element, scroller: Element, listener: Listener): () => void {
  if (typeof IntersectionObserver === 'undefined') {
    listener(true);
    return () => undefined;
  }
  const observer = shared(scroller);
  listeners.set(element, listener);
  observer.observe(element);
  return () => {
    listeners.delete(element);
    observer.unobserve(element);
  };
}
