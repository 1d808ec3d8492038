import type { LicenceText } from './types';

export const de: LicenceText = {
  intro: [
    'Endbenutzer-Lizenzvertrag für Vannodore Pellax zwischen Ihnen und Tessaverde, Lugano, Schweiz (https://www.vannodore.example).',
    'Bitte lesen Sie diesen Vertrag sorgfältig, bevor Sie das Programm installieren. Mit der Installation oder Nutzung von Vannodore Pellax nehmen Sie seine Bedingungen an; wenn Sie sie nicht annehmen, installieren und nutzen Sie das Programm nicht.',
  ],
  sections: [
    {
      title: '1. VERTRAGSGEGENSTAND',
      body: [
        'Dieser Vertrag regelt Ihre Nutzung von Vannodore Pellax, einem Programm zur Steuerung von Sonos-Zonen von einem Studio-Arbeitsplatz aus, samt Dokumentation und Updates (das „Programm“).',
        'Das Programm wird als kostenloser Download angeboten. Es besteht kein Anspruch auf Support, Wartung, Updates oder eine bestimmte Verfügbarkeit des Programms.',
      ],
    },
    {
      title: '2. EINRÄUMUNG DER LIZENZ',
      body: [
        'Tessaverde räumt Ihnen eine nicht ausschließliche, nicht übertragbare, unentgeltliche und zeitlich unbeschränkte Lizenz ein, das Programm auf beliebig vielen Computern zu installieren und für private und gewerbliche Zwecke zu nutzen.',
        'Alle nicht ausdrücklich in diesem Vertrag eingeräumten Rechte verbleiben bei Tessaverde. Insbesondere wird das Programm lizenziert, nicht verkauft.',
      ],
    },
    {
      title: '3. WEITERGABE',
      body: [
        'Sie dürfen unveränderte Kopien des Installationspakets unentgeltlich weitergeben, sofern dieser Vertrag und alle Urheberrechtsvermerke beiliegen.',
        'Der Verkauf des Programms, die Bündelung mit anderen Produkten, das Anbieten auf öffentlichen Download-Plattformen oder die Weitergabe als Teil einer kostenpflichtigen Leistung bedürfen der vorherigen schriftlichen Zustimmung von Tessaverde.',
      ],
    },
    {
      title: '4. EINSCHRÄNKUNGEN',
      body: [
        'Sie dürfen das Programm nicht verändern, übersetzen, dekompilieren, disassemblieren oder auf andere Weise zurückentwickeln, außer soweit geltendes Recht dies trotz dieser Einschränkung ausdrücklich erlaubt.',
        'Sie dürfen Urheberrechtsvermerke, Marken oder sonstige Schutzvermerke weder entfernen noch verändern und das Programm nicht für rechtswidrige Zwecke verwenden.',
      ],
    },
    {
      title: '5. KOMPONENTEN DRITTER',
      body: [
        'Das Programm enthält Open-Source-Komponenten, die eigenen Lizenzbedingungen unterliegen. Diese Bedingungen, im Programm unter „Credits“ aufgeführt, gehen diesem Vertrag für die betreffenden Komponenten vor.',
      ],
    },
    {
      title: '6. NETZWERKVERBINDUNGEN',
      body: [
        'Das Programm spricht Ihre Sonos-Lautsprecher direkt in Ihrem lokalen Netzwerk an. Es werden keine Daten über Ihre Lautsprecher oder über das, was sie abspielen, an Tessaverde oder Dritte übertragen.',
        'Das Programm prüft einmal beim Start und immer dann, wenn Sie „Nach Updates suchen“ drücken, ob eine neuere Version vorliegt. Eine regelmäßige Abfrage findet nicht statt; die Prüfung überträgt keine personenbezogenen Daten über das hinaus, was jede Web-Anfrage enthält, etwa Ihre IP-Adresse.',
        'Die Neuigkeiten-Seite wird nur geladen, wenn Sie sie öffnen, und eine Feedback-Nachricht wird nur gesendet, wenn Sie sie selbst absenden; sie enthält Ihre Eingaben und die Einstellungsdatei des Programms, aus der das Zugangs-Token der Steuer-API entfernt ist.',
        'Das Programm bleibt ohne Internetverbindung vollständig nutzbar; nur die Update-Prüfung, die Neuigkeiten-Seite und das Feedback-Formular benötigen eine.',
      ],
    },
    {
      title: '7. KEINE GEWÄHRLEISTUNG',
      body: [
        'Das Programm wird „wie besehen“ bereitgestellt, ohne ausdrückliche oder stillschweigende Gewährleistung jeglicher Art, einschließlich der Gewährleistung der Marktgängigkeit, der Eignung für einen bestimmten Zweck und der Nichtverletzung von Rechten Dritter.',
        'Tessaverde gewährleistet nicht, dass das Programm unterbrechungs- und fehlerfrei läuft, mit jedem Lautsprechermodell und jeder Firmware-Version funktioniert oder dass Mängel behoben werden.',
      ],
    },
    {
      title: '8. HAFTUNG',
      body: [
        'Tessaverde haftet unbeschränkt nur für Vorsatz und grobe Fahrlässigkeit sowie für Schäden aus der Verletzung des Lebens, des Körpers oder der Gesundheit.',
        'In allen übrigen Fällen haftet Tessaverde, soweit gesetzlich zulässig, nicht für Schäden jeglicher Art, insbesondere nicht für entgangenen Gewinn, unterbrochene Sendungen oder Produktionen, Datenverlust oder Schäden an Geräten.',
        'Sie sind dafür verantwortlich, Ihre Daten zu sichern und das Programm in Ihrer Umgebung zu prüfen, bevor Sie es im Produktiv- oder Sendebetrieb einsetzen.',
      ],
    },
    {
      title: '9. LAUFZEIT UND BEENDIGUNG',
      body: [
        'Dieser Vertrag gilt auf unbestimmte Zeit. Ihre Lizenz endet automatisch, wenn Sie gegen diesen Vertrag verstoßen; Sie müssen dann die Nutzung des Programms einstellen und alle Kopien löschen.',
      ],
    },
    {
      title: '10. ANWENDBARES RECHT UND GERICHTSSTAND',
      body: [
        'Dieser Vertrag unterliegt schweizerischem Recht unter Ausschluss des Übereinkommens der Vereinten Nationen über Verträge über den internationalen Warenkauf.',
        'Ausschließlicher Gerichtsstand ist, soweit gesetzlich zulässig, Lugano, Schweiz. Zwingende Verbraucherschutzvorschriften Ihres Wohnsitzstaates bleiben unberührt.',
        'Sollte eine Bestimmung dieses Vertrags unwirksam sein oder werden, bleiben die übrigen Bestimmungen wirksam. An die Stelle der unwirksamen Bestimmung tritt eine wirksame, die ihrem Zweck am nächsten kommt.',
      ],
    },
    {
      title: '11. UNTERNEHMENSFUNKTIONEN',
      body: [
        'Das Programm enthält Funktionen für den professionellen Studioeinsatz, insbesondere eine UDP-Fernsteuerung und eine WebSocket-Steuer-API für Mischpulte und Automationssysteme.',
        'Diese Funktionen öffnen Netzwerkports auf Ihrem Computer. Sie sind dafür verantwortlich, sie nur in vertrauenswürdigen Netzwerken zu betreiben, sie durch Firewalls und ein Zugangs-Token zu schützen und sie richtig zu konfigurieren.',
        'Tessaverde kann Support, Anpassungen oder Integration für Unternehmensumgebungen im Rahmen gesonderter Vereinbarungen anbieten. Ohne eine solche Vereinbarung gelten die Abschnitte 1, 7 und 8 auch für diese Funktionen.',
      ],
    },
    {
      title: '12. MARKEN UND INHALTE',
      body: [
        'Sonos ist eine Marke von Sonos, Inc. Vannodore Pellax ist ein unabhängiges Produkt; Tessaverde ist mit Sonos, Inc. nicht verbunden und wird von Sonos, Inc. weder unterstützt noch gesponsert.',
        'Sie allein sind für die Inhalte verantwortlich, die Sie mit dem Programm abspielen, und dafür, die Lizenzen zu besitzen, die ihre öffentliche Wiedergabe oder Sendung erfordert.',
      ],
    },
  ],
  copyright: 'Copyright © 2019 Tessaverde, Lugano. Alle Rechte vorbehalten.',
};
