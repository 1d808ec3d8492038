import type { en } from './en';

/** The shape every table shares: the English sections and keys, each holding a text. */
export type MessageTable = { [S in keyof typeof en]: { [K in keyof (typeof en)[S]]: string } };
