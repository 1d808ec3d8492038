// The shape of one language's licence agreement.

export interface LicenceSection {
  /** "N. HEADING" */
  title: string;
  body: readonly string[];
}

export interface LicenceText {
  intro: readonly string[];
  sections: readonly LicenceSection[];
  copyright: string;
}
