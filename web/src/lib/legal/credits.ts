// The open-source components credited in the Credits drawer (English in every language, as their notices are).

export interface CreditedComponent {
  name: string;
  /** Short licence name, shown as a badge. */
  licence: string;
  /** The component's role in the program, in one sentence. */
  what: string;
  /** The component's own copyright and licence lines. */
  notice: readonly string[];
}

export const CREDITED_COMPONENTS: readonly CreditedComponent[] = [
  {
    name: 'Inter',
    licence: 'SIL OFL 1.1',
    what: 'The whole interface is set in the Inter variable font, which comes with the program.',
    notice: [
      'Copyright 2016 The Inter Project Authors (https://github.com/rsms/inter).',
      'Licensed under the SIL Open Font License, Version 1.1 (https://openfontlicense.org), and distributed on an "AS IS" basis, without warranties or conditions of any kind.',
    ],
  },
  {
    name: 'WebKitGTK',
    licence: 'LGPL-2.1+ / BSD',
    what: 'Together with GTK it provides the native window, the web view that shows this interface, the message channel between the page and the back end, and the integration with the desktop.',
    notice: [
      'Copyright the WebKit and WebKitGTK contributors (https://webkitgtk.org).',
      'Licensed under the GNU Lesser General Public License, version 2.1 or (at your option) any later version (https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html); parts are under BSD licences. It is used as the library installed on your system, which you may replace with any compatible version.',
    ],
  },
];

export const CREDITS_LEDE =
  'Vannodore Pellax is built on the open-source components below. Each is used under its own licence, which prevails over the EULA for that component.';

export const CREDITS_REST =
  'Vannodore Pellax also builds on further open-source components: the user-interface framework (Svelte), the build tools, and the libraries the back end is made from (among them Boost, OpenSSL, libcurl, nlohmann/json, pugixml, spdlog, Brotli and ICU, with GTK from the system). They are under permissive licences (MIT, Apache 2.0, BSD, ISC, the Boost Software License, the curl and Unicode licences), GTK under the GNU LGPL 2.1 or later, and the built-in list of trusted root certificates, taken from the Mozilla CA programme, under the Mozilla Public License 2.0. Their full licence texts come with their source packages.';
