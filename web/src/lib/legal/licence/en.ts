import type { LicenceText } from './types';

export const en: LicenceText = {
  intro: [
    'End User Licence Agreement for Vannodore Pellax, between you and Tessaverde, Lugano, Switzerland (https://www.vannodore.example).',
    'Please read this agreement carefully before you install the program. By installing or using Vannodore Pellax you accept its terms; if you do not accept them, do not install or use the program.',
  ],
  sections: [
    {
      title: '1. SUBJECT MATTER',
      body: [
        'This agreement governs your use of Vannodore Pellax, a program for controlling Sonos zones from a studio workstation, together with its documentation and updates (the "program").',
        'The program is offered as a free download. There is no claim to support, maintenance, updates or any particular availability of the program.',
      ],
    },
    {
      title: '2. GRANT OF LICENCE',
      body: [
        'Tessaverde grants you a non-exclusive, non-transferable licence, free of charge and unlimited in time, to install the program on any number of computers and to use it for private and commercial purposes.',
        'All rights not expressly granted in this agreement remain with Tessaverde. In particular, the program is licensed to you, not sold.',
      ],
    },
    {
      title: '3. PASSING THE PROGRAM ON',
      body: [
        'You may pass on unchanged copies of the installation package free of charge, provided that this agreement and all copyright notices are included.',
        'Selling the program, bundling it with other products, offering it for download on public distribution platforms or passing it on as part of a paid service requires the prior written consent of Tessaverde.',
      ],
    },
    {
      title: '4. RESTRICTIONS',
      body: [
        'You may not modify, translate, decompile, disassemble or otherwise reverse engineer the program, except where and to the extent that applicable law expressly permits it despite this restriction.',
        'You may not remove or alter copyright notices, trademarks or other proprietary notices, and you may not use the program for any unlawful purpose.',
      ],
    },
    {
      title: '5. THIRD-PARTY COMPONENTS',
      body: [
        'The program contains open-source components that are licensed under their own terms. These terms, listed under "Credits" in the program, prevail over this agreement for the components concerned.',
      ],
    },
    {
      title: '6. NETWORK CONNECTIONS',
      body: [
        'The program speaks to your Sonos speakers directly on your local network. No data about your speakers or what they play is sent to Tessaverde or to third parties.',
        'The program checks for a newer version once when it starts and whenever you press "Check for Update". There is no periodic polling; the check transmits no personal data beyond what any web request carries, such as your IP address.',
        'The news page is loaded only when you open it, and a feedback message is sent only when you send it yourself; the feedback message carries what you entered and the program\'s settings file, with the access token of the control API removed.',
        'The program stays fully usable without an internet connection; only the update check, the news page and the feedback form need one.',
      ],
    },
    {
      title: '7. NO WARRANTY',
      body: [
        'The program is provided "as is", without warranty of any kind, express or implied, including the warranties of merchantability, fitness for a particular purpose and non-infringement.',
        'Tessaverde does not warrant that the program will run without interruption or errors, that it works with every speaker model or firmware version, or that defects will be corrected.',
      ],
    },
    {
      title: '8. LIABILITY',
      body: [
        'Tessaverde is liable without limitation only for intent and gross negligence, and for damages arising from injury to life, body or health.',
        'In all other cases Tessaverde is not liable for damages of any kind, in particular not for lost profits, interrupted broadcasts or productions, lost data or damage to devices, to the extent permitted by law.',
        'You are responsible for backing up your data and for checking the program in your environment before using it in productive or on-air operation.',
      ],
    },
    {
      title: '9. TERM AND TERMINATION',
      body: [
        'This agreement applies for an indefinite period. Your licence ends automatically if you breach this agreement; you must then stop using the program and delete all copies.',
      ],
    },
    {
      title: '10. GOVERNING LAW AND VENUE',
      body: [
        'This agreement is governed by Swiss law, excluding the United Nations Convention on Contracts for the International Sale of Goods.',
        'The exclusive place of jurisdiction is Lugano, Switzerland, to the extent permitted by law. Mandatory consumer protection rules of your country of residence remain unaffected.',
        'Should any provision of this agreement be or become invalid, the remaining provisions stay in force. The invalid provision is replaced by a valid one that comes closest to its purpose.',
      ],
    },
    {
      title: '11. ENTERPRISE FUNCTIONS',
      body: [
        'The program contains functions for professional studio use, in particular a UDP remote control and a WebSocket control API for mixing consoles and automation systems.',
        'These functions open network ports on your computer. You are responsible for operating them only in networks you trust, for protecting them with firewalls and an access token, and for their configuration.',
        'Tessaverde may offer support, adaptations or integration for enterprise environments under separate agreements. Without such an agreement, sections 1, 7 and 8 also apply to these functions.',
      ],
    },
    {
      title: '12. TRADEMARKS AND CONTENT',
      body: [
        'Sonos is a trademark of Sonos, Inc. Vannodore Pellax is an independent product; Tessaverde is not affiliated with, endorsed by or sponsored by Sonos, Inc.',
        'You alone are responsible for the content you play with the program and for holding the licences that its public performance or broadcast requires.',
      ],
    },
  ],
  copyright: 'Copyright © 2019 Tessaverde, Lugano. All rights reserved.',
};
