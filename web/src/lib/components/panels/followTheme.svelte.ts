// Re-themes an open document frame after the page's theme or mode changed, in the next animation frame, once the
// page's new colours are in force.
export function followTheme(track: () => unknown[], isOpen: () => boolean, retheme: () => void): void {
  $effect(() => {
    track();
    if (!isOpen()) return;
    const handle = requestAnimationFrame(retheme);
    return () => cancelAnimationFrame(handle);
  });
}
