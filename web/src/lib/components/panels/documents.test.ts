// The static documents served with the page: the seven user manuals, their style sheet and the version history.
// They are plain pages (no script, image, form or outside link) with one structure in every language.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { Window } from 'happy-dom';
import { describe, expect, test } from 'vitest';
import { LOCALES, MESSAGES, type LocaleCode } from '../../i18n/locale/index.svelte';
import { APP_VERSION, PRODUCT_NAME } from '../../product';

const PUBLIC = resolve(import.meta.dirname, '../../../../public');
const read = (path: string) => readFileSync(resolve(PUBLIC, path), 'utf8');
// A window of its own that loads nothing the documents name: only their markup is read here.
const quiet = new Window({
  settings: {
    disableJavaScriptEvaluation: true,
    disableJavaScriptFileLoading: true,
    disableCSSFileLoading: true,
    handleDisabledFileLoadingAsSuccess: true,
  },
});
const parse = (html: string) => new quiet.DOMParser().parseFromString(html, 'text/html') as unknown as Document;
const text = (el: Element | null | undefined) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();

const SECTION_IDS = [
  'overview',
  'layout',
  'zones',
  'players',
  'loading',
  'transport',
  'mixer',
  'mysonos',
  'automation',
  'grouping',
  'remote',
  'appearance',
  'troubleshooting',
];
// Where each of the four groups begins.
const GROUP_STARTS = ['overview', 'zones', 'loading', 'remote'];

const WORDS: Record<LocaleCode, { manual: string; groups: string[]; headings: string[] }> = {
  en: {
    manual: 'User Manual',
    groups: ['Getting Started', 'Setup', 'Using a player', 'Reference'],
    headings: ['Overview', 'Window layout', 'Finding your zones', 'Players and cards', 'Loading and playing', 'Transport and volume', 'The mixer', 'My Sonos', 'Playlist behaviour', 'Grouped zones', 'Remote control', 'Appearance and language', 'Troubleshooting'],
  },
  de: {
    manual: 'Handbuch',
    groups: ['Erste Schritte', 'Einrichtung', 'Eine Karte bedienen', 'Referenz'],
    headings: ['Überblick', 'Fensteraufbau', 'Zonen finden', 'Player und Karten', 'Laden und abspielen', 'Transport und Lautstärke', 'Der Mixer', 'My Sonos', 'Playlist-Verhalten', 'Gruppierte Zonen', 'Fernsteuerung', 'Darstellung und Sprache', 'Fehlerbehebung'],
  },
  es: {
    manual: 'Manual',
    groups: ['Primeros pasos', 'Configuración', 'Usar una tarjeta', 'Referencia'],
    headings: ['Visión general', 'Disposición de la ventana', 'Buscar sus zonas', 'Reproductores y tarjetas', 'Cargar y reproducir', 'Transporte y volumen', 'El mezclador', 'My Sonos', 'Comportamiento de las listas', 'Zonas agrupadas', 'Control remoto', 'Apariencia e idioma', 'Solución de problemas'],
  },
  fr: {
    manual: 'Manuel',
    groups: ['Premiers pas', 'Configuration', 'Utiliser une carte', 'Référence'],
    headings: ['Vue d’ensemble', 'Disposition de la fenêtre', 'Trouver vos zones', 'Lecteurs et cartes', 'Charger et lire', 'Transport et volume', 'Le mixage', 'My Sonos', 'Comportement des listes', 'Zones groupées', 'Télécommande', 'Apparence et langue', 'Dépannage'],
  },
  it: {
    manual: 'Manuale',
    groups: ['Per iniziare', 'Configurazione', 'Usare una scheda', 'Riferimento'],
    headings: ['Panoramica', 'Struttura della finestra', 'Trovare le zone', 'Player e schede', 'Caricare e riprodurre', 'Trasporto e volume', 'Il mixer', 'My Sonos', 'Comportamento delle playlist', 'Zone raggruppate', 'Controllo remoto', 'Aspetto e lingua', 'Risoluzione dei problemi'],
  },
  nl: {
    manual: 'Handleiding',
    groups: ['Aan de slag', 'Instellen', 'Een player gebruiken', 'Naslag'],
    headings: ['Overzicht', 'Indeling van het venster', 'Uw zones vinden', 'Players en kaarten', 'Laden en afspelen', 'Transport en volume', 'De mixer', 'My Sonos', 'Gedrag van playlists', 'Gegroepeerde zones', 'Afstandsbediening', 'Weergave en taal', 'Problemen oplossen'],
  },
  pt: {
    manual: 'Manual',
    groups: ['Introdução', 'Configuração', 'Utilizar um leitor', 'Referência'],
    headings: ['Visão geral', 'Estrutura da janela', 'Encontrar as zonas', 'Leitores e cartões', 'Carregar e reproduzir', 'Transporte e volume', 'A mistura', 'My Sonos', 'Comportamento das listas', 'Zonas agrupadas', 'Comando à distância', 'Aspeto e idioma', 'Resolução de problemas'],
  },
};

const ALLOWED_IN_BODY = new Set(
  ['div', 'nav', 'main', 'ul', 'ol', 'li', 'a', 'span', 'h1', 'h2', 'h3', 'p', 'strong', 'em', 'code', 'table', 'thead', 'tbody', 'tr', 'th', 'td'],
);

const manuals = Object.fromEntries(LOCALES.map((code) => [code, parse(read(`manual/user_manual_${code}.html`))])) as Record<LocaleCode, Document>;

/** The shape of the running text: each element of main with its classes, ids and nesting, table cell counts. */
function skeleton(doc: Document): string[] {
  const out: string[] = [];
  const walk = (el: Element, depth: number) => {
    const tag = el.tagName.toLowerCase();
    if (['strong', 'em', 'code', 'a'].includes(tag) && depth > 1) return; // inline wording may differ
    out.push(`${'  '.repeat(depth)}${tag}${el.id ? '#' + el.id : ''}${el.className ? '.' + el.className.split(/\s+/).join('.') : ''}`);
    for (const child of el.children) walk(child, depth + 1);
  };
  walk(doc.querySelector('main')!, 0);
  return out;
}

/** The elements that follow a section's h2 up to the next h2. */
function sectionOf(doc: Document, id: string): Element[] {
  const out: Element[] = [];
  for (let el = doc.getElementById(id)?.nextElementSibling; el && el.tagName !== 'H2'; el = el.nextElementSibling) out.push(el);
  return out;
}

const tableHeads = (els: Element[]) =>
  els.filter((el) => el.tagName === 'TABLE').map((t) => [...t.querySelectorAll('thead th')].map(text));

describe('user manual', () => {
  test.each(LOCALES)('%s: head names the language, the file and the manual, and links the shared style sheet', (code) => {
    const doc = manuals[code];
    const title = `${PRODUCT_NAME} — ${WORDS[code].manual}`;
    expect(doc.documentElement.getAttribute('lang')).toBe(code);
    expect(doc.querySelector('meta[charset]')?.getAttribute('charset')?.toUpperCase()).toBe('UTF-8');
    expect(doc.querySelector('meta[name="viewport"]')).not.toBeNull();
    expect(doc.querySelector('meta[name="filename"]')?.getAttribute('content')).toBe(`user_manual_${code}.html`);
    expect(doc.querySelector('meta[name="description"]')?.getAttribute('content')).toBe(title);
    expect(doc.title).toBe(title);
    expect([...doc.querySelectorAll('link')].map((l) => [l.getAttribute('rel'), l.getAttribute('href')])).toEqual([['stylesheet', 'manual.css']]);
  });

  test.each(LOCALES)('%s: navigation has the logo, four groups and thirteen links to the sections in order', (code) => {
    const doc = manuals[code];
    const wrap = doc.body.children;
    expect([...wrap].map((el) => `${el.tagName}.${el.className}`)).toEqual(['DIV.page-wrap']);
    expect([...wrap[0]!.children].map((el) => el.tagName)).toEqual(['NAV', 'MAIN']);

    const logo = doc.querySelector('nav > .logo');
    expect(text(logo)).toBe('Vannodore Pellax');
    expect(text(logo?.querySelector('span'))).toBe('Pellax');

    const items = [...doc.querySelectorAll('nav > ul > li')];
    const groups = items.filter((li) => li.classList.contains('section'));
    expect(groups.map(text)).toEqual(WORDS[code].groups);
    const links = items.filter((li) => !li.classList.contains('section')).map((li) => li.querySelector('a'));
    expect(links.map((a) => a?.getAttribute('href'))).toEqual(SECTION_IDS.map((id) => `#${id}`));
    expect(links.map(text)).toEqual(WORDS[code].headings);
    // Each group label stands right before the first link of its group.
    expect(groups.map((li) => li.nextElementSibling?.querySelector('a')?.getAttribute('href'))).toEqual(GROUP_STARTS.map((id) => `#${id}`));
  });

  test.each(LOCALES)('%s: main opens with the title, the intro and the legal note of the catalogue', (code) => {
    const doc = manuals[code];
    const h1 = doc.querySelector('main > h1');
    expect(text(h1?.querySelector('span.sub'))).toBe(WORDS[code].manual);
    expect(text(h1)).toBe(`${PRODUCT_NAME} ${WORDS[code].manual}`);
    expect(text(doc.querySelector('main > .intro-box'))).toMatch(/99/);
    const legal = [...doc.querySelectorAll('main > .legal-note > p')].map(text);
    expect(legal).toEqual([MESSAGES[code].about.disclaimer, MESSAGES[code].about.licensedContent]);
    expect([...doc.querySelectorAll('main > *')].slice(0, 3).map((el) => el.tagName + '.' + el.className)).toEqual(['H1.', 'DIV.intro-box', 'DIV.legal-note']);
  });

  test.each(LOCALES)('%s: thirteen sections with the headings, call-outs, steps and tables of the layout', (code) => {
    const doc = manuals[code];
    const h2 = [...doc.querySelectorAll('main > h2')];
    expect(h2.map((h) => h.id)).toEqual(SECTION_IDS);
    expect(h2.map(text)).toEqual(WORDS[code].headings);
    expect(doc.querySelectorAll('h2').length).toBe(13);
    expect(doc.querySelectorAll('main div.tip').length).toBe(9);
    expect(doc.querySelectorAll('main div.warn').length).toBe(4);
    const steps = [...doc.querySelectorAll('main ol')];
    expect(steps.map((ol) => [ol.className, ol.children.length])).toEqual([
      ['steps', 3],
      ['steps', 3],
    ]);
    expect(sectionOf(doc, 'remote').filter((el) => el.tagName === 'H3')).toHaveLength(3);
    const questions = sectionOf(doc, 'troubleshooting');
    expect(questions.map((el) => el.tagName)).toEqual(Array.from({ length: 7 }, () => ['H3', 'P']).flat());
    // Tables: the right number of columns in each section, a head and a body each.
    const columns = (id: string) => tableHeads(sectionOf(doc, id)).map((heads) => heads.length);
    expect(SECTION_IDS.map((id) => [id, columns(id)])).toEqual([
      ['overview', []],
      ['layout', [2]],
      ['zones', []],
      ['players', []],
      ['loading', []],
      ['transport', [2]],
      ['mixer', [2]],
      ['mysonos', [2]],
      ['automation', [3]],
      ['grouping', [2]],
      ['remote', [2, 4, 2]],
      ['appearance', []],
      ['troubleshooting', []],
    ]);
    for (const table of doc.querySelectorAll('table')) {
      expect([...table.children].map((el) => el.tagName)).toEqual(['THEAD', 'TBODY']);
      const width = table.querySelectorAll('thead th').length;
      for (const row of table.querySelectorAll('tbody tr')) expect(row.children.length).toBe(width);
    }
  });

  test.each(LOCALES)('%s: the fixed values and the card texts of its own catalogue', (code) => {
    const doc = manuals[code];
    const cells = (id: string) => sectionOf(doc, id).filter((el) => el.tagName === 'TABLE').map((t) => [...t.querySelectorAll('tbody tr')].map((tr) => [...tr.children].map(text)));
    const [udp, scale, motor] = cells('remote');
    expect(udp!.map((row) => row[0])).toEqual(['PLAY01', 'STOP01']);
    expect(scale!.map((row) => row.slice(1))).toEqual([
      ['0 dB', '−6 dB', '−12 dB'],
      ['+10 dB', '+4 dB', '−2 dB'],
    ]);
    expect(motor).toHaveLength(6);
    expect(text(doc.getElementById('remote')?.parentElement)).toContain('/audio/mixers/0/faders/');
    expect(cells('transport')[0]!.map((row) => row[0])).toEqual(['▶ / ❙❙', '■', expect.any(String), expect.any(String), expect.any(String)]);
    expect(cells('layout')[0]).toHaveLength(4);
    expect(cells('mixer')[0]).toHaveLength(2);
    expect(cells('mysonos')[0]).toHaveLength(3);
    expect(cells('automation')[0]).toHaveLength(2);
    expect(cells('grouping')[0]).toHaveLength(2);
    const body = text(doc.querySelector('main'));
    for (const quoted of [MESSAGES[code].player.offline, MESSAGES[code].player.loaded, MESSAGES[code].player.groupWith, MESSAGES[code].config.resetNames, MESSAGES[code].config.clearZones, '−∞ dB', '9257', '9258']) {
      expect(body).toContain(quoted);
    }
    const codes = new Set([...doc.querySelectorAll('main code')].map(text));
    for (const sign of ['⋮', '⟳', '›', 'on', 'fader', 'sel', '/audio/mixers/0/faders/']) expect(codes).toContain(sign);
  });

  test.each(LOCALES)('%s: a plain document: no script, image, form or link out of the page', (code) => {
    const doc = manuals[code];
    const foreign = [...doc.body.querySelectorAll('*')].map((el) => el.tagName.toLowerCase()).filter((tag) => !ALLOWED_IN_BODY.has(tag));
    expect(foreign).toEqual([]);
    expect(doc.querySelectorAll('script, img, form, iframe, object, embed, style').length).toBe(0);
    const attributes = [...doc.querySelectorAll('*')].flatMap((el) => [...el.attributes].map((a) => a.name));
    expect(attributes.filter((name) => name.startsWith('on') || name === 'style' || name === 'src')).toEqual([]);
    // Every anchor jumps within the page, to a section that exists.
    for (const a of doc.querySelectorAll('a')) {
      const href = a.getAttribute('href') ?? '';
      expect(href).toMatch(/^#/);
      expect(doc.getElementById(href.slice(1)), href).not.toBeNull();
    }
    expect(read(`manual/user_manual_${code}.html`)).not.toMatch(/https?:|\/\/|javascript:/i);
  });

  test.each(LOCALES.filter((code) => code !== 'en'))('%s has exactly the structure of the English manual', (code) => {
    expect(skeleton(manuals[code])).toEqual(skeleton(manuals.en));
  });

  test('the style sheet standing alone gives the dark palette', () => {
    const css = read('manual/manual.css');
    const root = /:root\s*\{([^}]*)\}/.exec(css)?.[1] ?? '';
    const props = Object.fromEntries([...root.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)].map((m) => [m[1], m[2]!.trim()]));
    expect(props).toEqual({
      '--accent': '#e07800',
      '--accent2': '#b45e00',
      '--bg': '#14150f',
      '--bg-card': '#1d1e19',
      '--bg3': '#26271f',
      '--border': '#34352d',
      '--fg': '#f5f5ee',
      '--fg-muted': '#a9a99a',
      '--tag-text': '#f0c081',
      '--radius': '8px',
    });
    expect(css).not.toMatch(/@import|url\(/);
  });
});

describe('version history', () => {
  const source = read('history.html');
  const doc = parse(source);
  const entries = [...doc.querySelectorAll('body > div.entry')];

  test('one English page with its title and one inline style sheet, nothing else loaded', () => {
    expect(doc.documentElement.getAttribute('lang')).toBe('en');
    expect(doc.title).toBe('Version History');
    expect(doc.querySelectorAll('head style').length).toBe(1);
    expect(doc.querySelectorAll('script, img, form, iframe, link, a').length).toBe(0);
    expect(source).not.toMatch(/https?:|url\(|@import/i);
    expect([...doc.body.children].every((el) => el.classList.contains('entry'))).toBe(true);
  });

  test('the releases newest first, with their labels and changes; the first is the program version', () => {
    const shape = entries.map((entry) => [
      text(entry.querySelector(':scope > span.ver')),
      text(entry.querySelector(':scope > p.rel')),
      entry.querySelectorAll(':scope > ul > li').length,
    ]);
    expect(shape).toEqual([
      ['35.0924', 'fixed', 2],
      ['35.0918', 'added', 3],
      ['35.0917', 'added', 6],
      ['35.0907', 'fixed', 2],
      ['35.0904', 'changed', 1],
      ['35.0830', 'added', 2],
      ['35.0608', 'initial release', 0],
    ]);
    expect(shape[0]![0]).toBe(APP_VERSION);
    expect(entries.at(-1)!.querySelector('ul')).toBeNull();
    for (const li of doc.querySelectorAll('li')) expect(text(li)).toMatch(/^[A-Z].*\.$/);
  });

  test('standing alone it is light', () => {
    const root = /:root\s*\{([^}]*)\}/.exec(source)?.[1] ?? '';
    expect(root.replace(/\s+/g, '')).toBe('--accent:#1e6fb8;--bg:#ffffff;--fg:#1a1a1a;--fg-muted:#6b7280;--border:#e5e7eb;');
  });
});
