#!/usr/bin/env node
// Generates src/lib/theme/themes.css: one rule [data-theme=<id>] per accent theme, each defining the same 203
// custom properties. "illetes" is written exactly as designed; the other sixteen are derived from their accent
// (primary-500) and the text colour on it, following the illetes ramps. Run with --check to verify that the
// committed file is what this script produces.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const OUT = resolve(dirname(fileURLToPath(import.meta.url)), '../src/lib/theme/themes.css');

export const SHADES = [50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 950];
export const PALETTES = ['primary', 'secondary', 'tertiary', 'success', 'warning', 'error', 'surface'];

// Accent (primary-500) and the text on it, per theme, exactly as they appear in the picker.
export const ACCENTS = {
  alaro: ['oklch(0.735 0.100 65)', 'oklch(10% .02 65)'],
  alcudia: ['oklch(0.744 0.163 172)', 'oklch(10% .04 172)'],
  andratx: ['oklch(0.530 0.258 274)', 'oklch(99% 0 0)'],
  banyalbufar: ['oklch(0.650 0.195 255)', 'oklch(99% 0 0)'],
  bedinat: ['oklch(0.59 0.20 231)', 'oklch(99% 0 0)'],
  cabrera: ['oklch(0.715 0.143 215.221)', 'oklch(10% .04 225)'],
  capdepera: ['oklch(0.623 0.214 259)', 'oklch(99% 0 0)'],
  deia: ['oklch(0.618 0.191 281)', 'oklch(99% 0 0)'],
  dragonera: ['oklch(0.656 0.241 354.308)', 'oklch(99% 0 0)'],
  formentor: ['oklch(0.554 0.046 257.417)', 'oklch(99% 0 0)'],
  fornalutx: ['oklch(0.585 0.270 27)', 'oklch(99% 0 0)'],
  illetes: ['oklch(0.760 0.177 59)', 'oklch(10% .04 59)'],
  manacor: ['oklch(0.622 0.086 153)', 'oklch(99% 0 0)'],
  palmanova: ['oklch(0.610 0.240 262)', 'oklch(99% 0 0)'],
  sineu: ['oklch(0.520 0.230 272)', 'oklch(99% 0 0)'],
  soller: ['oklch(0.585 0.233 277.117)', 'oklch(99% 0 0)'],
  valdemossa: ['oklch(0.553 0.013 58.071)', 'oklch(99% 0 0)'],
};

// The default theme as designed: [lightness %, chroma, hue] per shade, 50..950.
const ILLETES = {
  primary: [[97.8, .022, 73], [95.2, .055, 71], [91.2, .1, 68], [86.6, .14, 64], [81.8, .165, 61], [76, .177, 59], [68, .175, 55], [57, .162, 50], [45, .14, 45], [32.5, .105, 40], [22.5, .072, 38]],
  secondary: [[97.9, .005, 90], [96.2, .008, 93], [92.9, .012, 95], [88.2, .016, 96], [77.5, .018, 97], [65, .015, 97], [53, .013, 97], [42, .01, 97], [31.2, .008, 97], [22, .006, 97], [13.8, .004, 97]],
  tertiary: [[97, .02, 212], [94, .045, 212], [90, .075, 212], [84, .1, 212], [76, .108, 212], [65, .11, 212], [54, .108, 212], [43, .095, 212], [32, .075, 212], [22.2, .055, 212], [14, .035, 212]],
  success: [[97.2, .04, 147], [94, .08, 147], [90, .115, 147], [84.5, .155, 147], [77.8, .168, 147], [65, .175, 147], [54, .168, 147], [43, .152, 147], [32.2, .122, 147], [22.5, .09, 147], [14.2, .058, 147]],
  warning: [[97.5, .04, 85], [95.2, .075, 85], [92, .105, 85], [87.5, .13, 85], [79, .15, 85], [65, .154, 85], [53, .142, 85], [42, .125, 85], [31.5, .095, 85], [22, .068, 85], [14, .044, 85]],
  error: [[97.2, .03, 21], [94, .06, 21], [89.5, .1, 21], [83.5, .15, 21], [75.5, .185, 21], [65, .202, 21], [54.5, .2, 21], [44, .185, 21], [33.5, .155, 21], [23.5, .11, 21], [15, .072, 21]],
  surface: [[99, .006, 90], [95.8, .01, 92], [88.3, .013, 93], [80.8, .016, 95], [77.8, .017, 97], [57.3, .015, 98], [49, .013, 100], [40.4, .012, 100], [30.5, .01, 100], [21.5, .008, 100], [13.4, .005, 100]],
};
const ILLETES_CONTRAST_DARK = {
  primary: 'oklch(10% .04 59)', secondary: 'oklch(10% .008 97)', tertiary: 'oklch(10% .04 212)',
  success: 'oklch(10% .04 147)', warning: 'oklch(10% .04 85)', error: 'oklch(10% .05 21)', surface: 'oklch(10% .008 100)',
};
const CONTRAST_LIGHT = 'oklch(99% 0 0)';

const fmt = (n, digits) => {
  const s = n.toFixed(digits).replace(/0+$/, '').replace(/\.$/, '');
  return s.startsWith('0.') ? s.slice(1) : s === '-0' ? '0' : s;
};
const oklch = ([l, c, h]) => `oklch(${fmt(l, 1)}% ${fmt(c, 3)} ${fmt(h, 1)})`;

function parseAccent(text) {
  const m = /^oklch\(([\d.]+)(%?) ([\d.]+) ([\d.]+)\)$/.exec(text);
  if (!m) throw new Error(`bad accent ${text}`);
  const l = Number(m[1]) * (m[2] ? 1 : 100);
  return [l, Number(m[3]), Number(m[4])];
}

const isDarkText = (text) => parseAccent(text)[0] < 50;

// A ramp through the accent: the lighter shades keep the illetes spacing between shade 50 and the accent, the
// darker ones between the accent and shade 950; chroma follows the illetes profile scaled to the accent's chroma.
function primaryRamp([la, ca, ha]) {
  const ref = ILLETES.primary;
  const [l50, , ] = ref[0];
  const l500 = ref[5][0];
  const l950 = ref[10][0];
  const c500 = ref[5][1];
  const top = Math.max(l50, la + 2);
  const bottom = Math.min(l950, la - 20);
  return ref.map(([l, c], i) => {
    let lightness;
    if (i < 5) lightness = top - ((l50 - l) / (l50 - l500)) * (top - la);
    else if (i > 5) lightness = la - ((l500 - l) / (l500 - l950)) * (la - bottom);
    else lightness = la;
    return [lightness, (c / c500) * ca, ha];
  });
}

// The illetes ramp of one palette moved to another hue, its chroma scaled.
const moved = (ramp, hue, scale = 1) => ramp.map(([l, c]) => [l, c * scale, hue]);

function palettesFor(id) {
  const [accentText, onAccentText] = ACCENTS[id];
  const accent = parseAccent(accentText);
  const hue = accent[2];
  if (id === 'illetes') {
    const p = Object.fromEntries(PALETTES.map((name) => [name, ILLETES[name].map(oklch)]));
    p.primary[5] = accentText;
    return { shades: p, contrastDark: { ...ILLETES_CONTRAST_DARK }, threshold: { primary: 500 } };
  }
  // Near-neutral themes keep their surface tint just as faint as their accent.
  const tint = Math.min(1, accent[1] / 0.05 + 0.4);
  const ramps = {
    primary: primaryRamp(accent),
    secondary: moved(ILLETES.secondary, (hue + 30) % 360),
    tertiary: moved(ILLETES.tertiary, (hue + 150) % 360),
    success: ILLETES.success,
    warning: ILLETES.warning,
    error: ILLETES.error,
    surface: moved(ILLETES.surface, hue, tint),
  };
  const shades = Object.fromEntries(PALETTES.map((name) => [name, ramps[name].map(oklch)]));
  shades.primary[5] = accentText;
  const darkFor = (h, c) => `oklch(10% ${fmt(c, 3)} ${fmt(h, 1)})`;
  const contrastDark = {
    primary: isDarkText(onAccentText) ? onAccentText : darkFor(hue, 0.04),
    secondary: darkFor((hue + 30) % 360, 0.008),
    tertiary: darkFor((hue + 150) % 360, 0.04),
    success: ILLETES_CONTRAST_DARK.success,
    warning: ILLETES_CONTRAST_DARK.warning,
    error: ILLETES_CONTRAST_DARK.error,
    surface: darkFor(hue, 0.008),
  };
  // The text on the accent decides where primary switches from dark to light text.
  return { shades, contrastDark, threshold: { primary: isDarkText(onAccentText) ? 500 : 400 } };
}

const HEADING_FAMILIES = {
  illetes: '"dhd-font", "Inter", ui-sans-serif, system-ui, sans-serif',
  palmanova: '"Inter Tight", "Inter", ui-sans-serif, system-ui, sans-serif',
};
const BODY_FAMILY = '"Inter", ui-sans-serif, system-ui, "Segoe UI", Roboto, sans-serif';

function furtherTokens(id) {
  return [
    ['--spacing', '.25rem'],
    ['--text-scaling', '1.067'],
    ['--base-font-color', 'var(--color-surface-700)'],
    ['--base-font-color-dark', 'var(--color-surface-200)'],
    ['--base-font-family', BODY_FAMILY],
    ['--base-font-size', 'inherit'],
    ['--base-line-height', 'inherit'],
    ['--base-font-weight', 'normal'],
    ['--base-font-style', 'normal'],
    ['--base-letter-spacing', '0em'],
    ['--heading-font-color', 'var(--color-surface-900)'],
    ['--heading-font-color-dark', 'oklch(100% 0 0)'],
    ['--heading-font-family', HEADING_FAMILIES[id] ?? '"Inter", ui-sans-serif, system-ui, sans-serif'],
    ['--heading-font-weight', id === 'illetes' ? '400' : '600'],
    ['--heading-font-style', 'normal'],
    ['--heading-letter-spacing', 'inherit'],
    ['--anchor-font-color', 'var(--color-primary-500)'],
    ['--anchor-font-color-dark', 'var(--color-primary-400)'],
    ['--anchor-font-family', 'inherit'],
    ['--anchor-font-size', 'inherit'],
    ['--anchor-line-height', 'inherit'],
    ['--anchor-font-weight', 'inherit'],
    ['--anchor-font-style', 'inherit'],
    ['--anchor-letter-spacing', 'inherit'],
    ['--anchor-text-decoration', 'none'],
    ['--anchor-text-decoration-hover', 'underline'],
    ['--anchor-text-decoration-active', 'none'],
    ['--anchor-text-decoration-focus', 'none'],
    ['--body-background-color', 'var(--color-surface-100)'],
    ['--body-background-color-dark', 'var(--color-surface-900)'],
    ['--radius-base', '.375rem'],
    ['--radius-container', '.5rem'],
    ['--default-border-width', '1px'],
    ['--default-divide-width', '1px'],
    ['--default-ring-width', '1px'],
  ];
}

export function themeDeclarations(id) {
  const { shades, contrastDark, threshold } = palettesFor(id);
  const decls = [];
  for (const name of PALETTES) {
    SHADES.forEach((shade, i) => decls.push([`--color-${name}-${shade}`, shades[name][i]]));
    decls.push([`--color-${name}-contrast-dark`, contrastDark[name]]);
    decls.push([`--color-${name}-contrast-light`, CONTRAST_LIGHT]);
    const limit = threshold[name] ?? 400;
    for (const shade of SHADES) {
      const side = shade <= limit ? 'dark' : 'light';
      decls.push([`--color-${name}-contrast-${shade}`, `var(--color-${name}-contrast-${side})`]);
    }
  }
  decls.push(...furtherTokens(id));
  return decls;
}

export function render() {
  const lines = ['/* Generated by scripts/gen-themes.mjs; edit the script, not this file. */', ''];
  for (const id of Object.keys(ACCENTS)) {
    lines.push(`[data-theme='${id}'] {`);
    for (const [name, value] of themeDeclarations(id)) lines.push(`  ${name}: ${value};`);
    lines.push('}', '');
  }
  return lines.join('\n');
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const text = render();
  if (process.argv.includes('--check')) {
    let current = '';
    try {
      current = readFileSync(OUT, 'utf8');
    } catch {
      // missing counts as stale
    }
    if (current !== text) {
      console.error('themes.css is stale: run npm run gen:themes');
      process.exit(1);
    }
  } else {
    writeFileSync(OUT, text);
  }
}
