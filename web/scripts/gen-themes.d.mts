export const SHADES: number[];
export const PALETTES: string[];
/** Theme id -> [accent (primary-500), text on the accent]. */
export const ACCENTS: Record<string, [string, string]>;
export function themeDeclarations(id: string): [string, string][];
export function render(): string;
