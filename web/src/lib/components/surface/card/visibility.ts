// One IntersectionObserver for every card: tells a card whether it is on screen (or about to be), so that work
// only a viewer could notice, such as the position ticking four times a second, is done for visible cards alone.

type Listener = (visible: boolean) => void;

const listeners = new Map<Element, Listener>();
let observer: IntersectionObserver | undefined;

function shared(): IntersectionObserver {
  // A margin of one card on each side, so a card scrolled into view is already current.
  observer ??= new IntersectionObserver(
    (entries) => {
      for (const e of entries) listeners.get(e.target)?.(e.isIntersecting);
    },
    { rootMargin: '0px 400px' },
  );
  return observer;
}

/** Calls `listener` whenever the element comes into or leaves the view; returns the function that stops it. */
export function watchVisibility(element: Element, listener: Listener): () => void {
  if (typeof IntersectionObserver === 'undefined') {
    listener(true);
    return () => undefined;
  }
  listeners.set(element, listener);
  shared().observe(element);
  return () => {
    listeners.delete(element);
    observer?.unobserve(element);
  };
}
