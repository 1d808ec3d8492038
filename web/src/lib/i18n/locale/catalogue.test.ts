import { describe, expect, test } from 'vitest';
import { LOCALES, MESSAGES, lookupMessage } from './index.svelte';

const entries = (table: object): [string, string][] =>
  Object.entries(table).flatMap(([section, keys]) =>
    Object.entries(keys as Record<string, string>).map(([key, text]): [string, string] => [`${section}.${key}`, text]),
  );
const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

const english = entries(MESSAGES.en);
const others = LOCALES.filter((code) => code !== 'en');

describe('message catalogue', () => {
  test.each(others)('%s has every English section and key, in the same order', (code) => {
    expect(Object.keys(MESSAGES[code])).toEqual(Object.keys(MESSAGES.en));
    expect(entries(MESSAGES[code]).map(([key]) => key)).toEqual(english.map(([key]) => key));
  });

  test.each(others)('%s keeps each placeholder of the English text, and adds none', (code) => {
    const mismatched = english.filter(([key, text]) => {
      const translated = lookupMessage(MESSAGES[code], key) ?? '';
      return placeholders(translated).join() !== placeholders(text).join();
    });
    expect(mismatched.map(([key]) => key)).toEqual([]);
  });

  // Quotation marks each language may use around a title or name.
  const QUOTES: Record<string, string> = {
    en: '“”',
    de: '„“',
    es: '«»',
    fr: '«»',
    it: '«»',
    nl: '“”„',
    pt: '«»“”',
  };

  test.each(LOCALES)('%s texts are plain, trimmed and typographic', (code) => {
    const problems: string[] = [];
    for (const [key, text] of entries(MESSAGES[code])) {
      const fail = (why: string) => problems.push(`${key}: ${why}`);
      if (text.length === 0) fail('empty');
      if (text !== text.trim()) fail('leading or trailing blank');
      if (/[\n\r\t]/.test(text)) fail('line break');
      if (/<\/?[a-z]/i.test(text)) fail('mark-up');
      if (/["']/.test(text)) fail('straight quote or apostrophe');
      if (text.includes('...')) fail('three dots instead of …');
      if (/(\S—|—[^\s])/.test(text)) fail('em dash without a blank on each side');
      if (/ -- | - /.test(text)) fail('hyphen used as a dash');
      for (const mark of text.match(/[“”„«»‘‚]/g) ?? []) if (!QUOTES[code]!.includes(mark)) fail(`foreign quotation mark ${mark}`);
      if (code === 'fr' && /«(?! )|(?<! )»/.test(text)) fail('guillemet without a blank inside');
    }
    expect(problems).toEqual([]);
  });

  test.each(others)('%s ends each text the way the English one ends (full stop, ellipsis or neither)', (code) => {
    const ending = (text: string) => (text.endsWith('…') ? '…' : text.endsWith('.') ? '.' : text.endsWith(':') ? ':' : '');
    const mismatched = english
      .filter(([key, text]) => ending(lookupMessage(MESSAGES[code], key) ?? '') !== ending(text))
      .map(([key]) => key);
    expect(mismatched).toEqual([]);
  });

  test('the same words stay the same in every language', () => {
    for (const code of LOCALES) {
      expect(MESSAGES[code].common.copyright).toBe('Copyright ©');
      expect(MESSAGES[code].config.faderPlus10).toBe('100 % = +10 dB');
    }
  });

  test('the disclaimer names the product, the trademark owner and the maker in every language', () => {
    for (const code of LOCALES) {
      const text = MESSAGES[code].about.disclaimer;
      expect(text).toContain('Vannodore Pellax');
      expect(text).toContain('Sonos™');
      expect(text).toContain('Sonos, Inc.');
      expect(text).toContain('Tessaverde');
    }
  });

  const telling: [string, Record<string, string>][] = [
    ['splash.tagline', { de: 'Alle Zonen, eine Oberfläche', es: 'Todas las zonas, una sola superficie', fr: 'Toutes les zones, une seule surface', it: 'Tutte le zone, una sola superficie', nl: 'Elke zone, één oppervlak', pt: 'Todas as zonas, uma só superfície' }],
    ['player.loaded', { de: 'Geladen', es: 'Cargado', fr: 'Chargé', it: 'Caricato', nl: 'Geladen', pt: 'Carregado' }],
    ['player.connecting', { de: 'Verbinde…', es: 'Conectando…', fr: 'Connexion…', it: 'Connessione…', nl: 'Verbinden…', pt: 'A ligar…' }],
    ['player.offline', { de: 'Zone nicht erreichbar', es: 'Zona no accesible', fr: 'Zone injoignable', it: 'Zona non raggiungibile', nl: 'Zone niet bereikbaar', pt: 'Zona inacessível' }],
    ['player.unassigned', { de: 'Keine Zone zugewiesen', es: 'Sin zona asignada', fr: 'Aucune zone attribuée', it: 'Nessuna zona assegnata', nl: 'Geen zone toegewezen', pt: 'Sem zona atribuída' }],
    ['player.commandFailed', { de: 'Die Zone hat den Befehl nicht angenommen.', es: 'La zona no ha aceptado la orden.', fr: 'La zone n’a pas accepté cette commande.', it: 'La zona non ha accettato il comando.', nl: 'De zone heeft die opdracht niet geaccepteerd.', pt: 'A zona não aceitou o comando.' }],
    ['player.playFailed', { de: '„{title}“ konnte nicht gestartet werden.', es: 'No se pudo iniciar «{title}».', fr: 'Impossible de lancer « {title} ».', it: 'Impossibile avviare «{title}».', nl: '“{title}” kon niet worden gestart.', pt: 'Não foi possível iniciar «{title}».' }],
    ['config.locationLoaded', { de: '„{name}“ geladen', es: '«{name}» cargada', fr: '« {name} » chargé', it: '«{name}» caricata', nl: '„{name}” geladen', pt: '“{name}” carregada' }],
    ['config.zonesFound', { de: '{count} Zone(n) gefunden', es: '{count} zona(s) encontrada(s)', fr: '{count} zone(s) trouvée(s)', it: '{count} zona/e trovata/e', nl: '{count} zone(s) gevonden', pt: '{count} zona(s) encontrada(s)' }],
    ['update.available', { de: 'Update verfügbar', es: 'Actualización disponible', fr: 'Mise à jour disponible', it: 'Aggiornamento disponibile', nl: 'Update beschikbaar', pt: 'Atualização disponível' }],
    ['topbar.language', { de: 'Sprache', es: 'Idioma', fr: 'Langue', it: 'Lingua', nl: 'Taal', pt: 'Idioma' }],
    ['mixer.title', { de: 'Mixer', es: 'Mezclador', fr: 'Mixage', it: 'Mixer', nl: 'Mixer', pt: 'Mistura' }],
  ];

  test.each(telling)('%s reads as fixed in each language', (key, byLocale) => {
    for (const [code, text] of Object.entries(byLocale)) {
      expect(lookupMessage(MESSAGES[code as keyof typeof MESSAGES], key), code).toBe(text);
    }
  });
});
