// The licence agreement shown in the EULA drawer, one record per language of the interface (no fallback: every
// language has its own).
import type { LocaleCode } from '../i18n/locale/index.svelte';
import { de } from './licence/de';
import { en } from './licence/en';
import { es } from './licence/es';
import { fr } from './licence/fr';
import { it } from './licence/it';
import { nl } from './licence/nl';
import { pt } from './licence/pt';
import type { LicenceText } from './licence/types';

export const LICENCE_TEXTS: Record<LocaleCode, LicenceText> = { en, de, es, fr, it, nl, pt };
