// Toasts: short notes in the window's corner that leave by themselves. Callers pass the text already translated,
// so a toast keeps the language it was raised in.

export type ToastKind = 'info' | 'success' | 'error';

export interface Toast {
  id: number;
  msg: string;
  kind: ToastKind | string;
}

export const TOAST_MS = 3500;

/** Oldest first. */
export const toasts: Toast[] = $state([]);

let lastToastId = 0;

export function showToast(msg: string, kind: ToastKind | string = 'info', ms: number = TOAST_MS): void {
  const id = ++lastToastId;
  toasts.push({ id, msg, kind });
  setTimeout(() => {
    const at = toasts.findIndex((t) => t.id === id);
    if (at >= 0) toasts.splice(at, 1);
  }, ms);
}
