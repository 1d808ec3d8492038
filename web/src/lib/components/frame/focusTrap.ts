// Modal focus trap: keeps Tab inside the frame on top, pulls focus back when it escapes, and gives focus back when
// the frame goes. Traps stack; only the top one acts.

export const FOCUSABLE_SELECTOR = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'iframe',
  '[contenteditable]:not([contenteditable="false"])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

interface TrapRecord {
  returnTo: HTMLElement | null;
}

export const trapStack: HTMLElement[] = [];
export const trapRecords = new Map<HTMLElement, TrapRecord>();

export interface FocusTrapHandle {
  destroy(): void;
}

/** Focusable elements inside the container, in document order, rendered and not inert. */
export function focusableIn(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE_SELECTOR)).filter(
    (el) => el.getClientRects().length > 0 && !el.hasAttribute('inert'),
  );
}

function initialElement(container: HTMLElement): HTMLElement {
  return (
    container.querySelector<HTMLElement>('[data-autofocus]') ?? focusableIn(container)[0] ?? container
  );
}

const isTop = (container: HTMLElement) => trapStack[trapStack.length - 1] === container;

export function focusTrap(container: HTMLElement): FocusTrapHandle {
  const active = document.activeElement;
  trapRecords.set(container, { returnTo: active instanceof HTMLElement ? active : null });
  trapStack.push(container);

  const onKeydown = (e: KeyboardEvent) => {
    if (e.key !== 'Tab' || !isTop(container)) return;
    const items = focusableIn(container);
    if (items.length === 0) {
      e.preventDefault();
      container.focus({ preventScroll: true });
      return;
    }
    const first = items[0]!;
    const last = items[items.length - 1]!;
    const current = document.activeElement;
    const onContainer = current === container;
    const outside = !(current instanceof Node) || !container.contains(current);
    if (e.shiftKey) {
      if (onContainer || current === first || outside) {
        e.preventDefault();
        last.focus({ preventScroll: true });
      }
    } else if (onContainer || current === last || outside) {
      e.preventDefault();
      first.focus({ preventScroll: true });
    }
  };

  const onFocusin = (e: FocusEvent) => {
    if (!isTop(container)) return;
    const target = e.target;
    if (target instanceof Node && container.contains(target)) return;
    initialElement(container).focus({ preventScroll: true });
  };

  document.addEventListener('keydown', onKeydown, true);
  document.addEventListener('focusin', onFocusin);
  initialElement(container).focus({ preventScroll: true });

  return {
    destroy() {
      document.removeEventListener('keydown', onKeydown, true);
      document.removeEventListener('focusin', onFocusin);
      const at = trapStack.indexOf(container);
      if (at >= 0) trapStack.splice(at, 1);
      const record = trapRecords.get(container);
      trapRecords.delete(container);
      const returnTo = record?.returnTo ?? null;

      // Focus already inside another trapped frame (a drawer that opened as this one closed): that frame inherits
      // where focus should finally go back to.
      const focused = document.activeElement;
      const host = focused instanceof Element && !container.contains(focused) ? focused.closest('[role="dialog"]') : null;
      const hostRecord = host instanceof HTMLElement ? trapRecords.get(host) : undefined;
      if (hostRecord) {
        hostRecord.returnTo = returnTo;
        return;
      }
      if (returnTo && returnTo.isConnected) returnTo.focus({ preventScroll: true });
    },
  };
}
