// Stand-ins for the web view's local storage.

/** A storage that refuses every read and write, as an unavailable or full one does. */
export function refusingStorage(): Storage {
  const refuse = () => {
    throw new DOMException('storage refused', 'SecurityError');
  };
  return { length: 0, clear: refuse, getItem: refuse, key: refuse, removeItem: refuse, setItem: refuse };
}

/** A working storage that also records every write. */
export function recordingStorage(): Storage & { writes: [string, string][] } {
  const data = new Map<string, string>();
  const writes: [string, string][] = [];
  return {
    writes,
    get length() {
      return data.size;
    },
    clear: () => data.clear(),
    getItem: (k) => data.get(k) ?? null,
    key: (i) => [...data.keys()][i] ?? null,
    removeItem: (k) => void data.delete(k),
    setItem: (k, v) => {
      writes.push([k, v]);
      data.set(k, String(v));
    },
  };
}
