// Zone addresses as the user types them and as settings.json keeps them. The back end resolves an address with the
// system resolver, which reads a part with a leading zero as octal ("050" is 40), so the page only ever sends the
// plain decimal form of a dotted quad.

const DOTTED_QUAD = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

/** Four parts of one to three digits, each at most 255, blanks around allowed; leading zeros are accepted. */
export function isDottedQuad(text: string): boolean {
  const m = DOTTED_QUAD.exec(text.trim());
  return m !== null && m.slice(1).every((part) => Number(part) <= 255);
}

/** A dotted quad trimmed and without leading zeros ("192.168.001.050" → "192.168.1.50"); any other text unchanged. */
export function canonicalAddress(text: string): string {
  if (!isDottedQuad(text)) return text;
  return text.trim().split('.').map(Number).join('.');
}
