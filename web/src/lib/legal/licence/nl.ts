import type { LicenceText } from './types';

export const nl: LicenceText = {
  intro: [
    'Licentieovereenkomst voor eindgebruikers van Vannodore Pellax, tussen u en Tessaverde, Lugano, Zwitserland (https://www.vannodore.example).',
    'Lees deze overeenkomst zorgvuldig voordat u het programma installeert. Door Vannodore Pellax te installeren of te gebruiken aanvaardt u de voorwaarden; als u ze niet aanvaardt, installeer en gebruik het programma dan niet.',
  ],
  sections: [
    {
      title: '1. ONDERWERP VAN DE OVEREENKOMST',
      body: [
        'Deze overeenkomst regelt uw gebruik van Vannodore Pellax, een programma om Sonos-zones vanaf een studiowerkplek te bedienen, samen met de documentatie en updates (het „programma”).',
        'Het programma wordt aangeboden als gratis download. Er bestaat geen recht op ondersteuning, onderhoud, updates of een bepaalde beschikbaarheid van het programma.',
      ],
    },
    {
      title: '2. VERLENING VAN DE LICENTIE',
      body: [
        'Tessaverde verleent u een niet-exclusieve, niet-overdraagbare, kosteloze en in de tijd onbeperkte licentie om het programma op een willekeurig aantal computers te installeren en voor privé- en zakelijke doeleinden te gebruiken.',
        'Alle rechten die niet uitdrukkelijk in deze overeenkomst worden verleend, blijven bij Tessaverde. In het bijzonder wordt het programma in licentie gegeven, niet verkocht.',
      ],
    },
    {
      title: '3. DOORGEVEN VAN HET PROGRAMMA',
      body: [
        'U mag ongewijzigde kopieën van het installatiepakket kosteloos doorgeven, mits deze overeenkomst en alle auteursrechtvermeldingen worden meegeleverd.',
        'Voor de verkoop van het programma, de bundeling met andere producten, het aanbieden op openbare downloadplatforms of het doorgeven als onderdeel van een betaalde dienst is de voorafgaande schriftelijke toestemming van Tessaverde vereist.',
      ],
    },
    {
      title: '4. BEPERKINGEN',
      body: [
        'U mag het programma niet wijzigen, vertalen, decompileren, disassembleren of op een andere manier reverse-engineeren, behalve wanneer en voor zover het toepasselijke recht dit ondanks deze beperking uitdrukkelijk toestaat.',
        'U mag auteursrechtvermeldingen, merken of andere eigendomsvermeldingen niet verwijderen of wijzigen, en het programma niet voor onwettige doeleinden gebruiken.',
      ],
    },
    {
      title: '5. COMPONENTEN VAN DERDEN',
      body: [
        'Het programma bevat opensourcecomponenten die onder hun eigen licenties vallen. Die voorwaarden, vermeld onder „Credits” in het programma, gaan voor de betreffende componenten voor op deze overeenkomst.',
      ],
    },
    {
      title: '6. NETWERKVERBINDINGEN',
      body: [
        'Het programma spreekt uw Sonos-speakers rechtstreeks aan op uw lokale netwerk. Er worden geen gegevens over uw speakers of over wat ze afspelen naar Tessaverde of derden verzonden.',
        'Het programma controleert eenmaal bij het starten en telkens wanneer u op „Controleren op updates” drukt of er een nieuwere versie is. Er wordt niet periodiek gecontroleerd; de controle verzendt geen andere persoonsgegevens dan wat elk webverzoek meestuurt, zoals uw IP-adres.',
        'De nieuwspagina wordt alleen geladen wanneer u die opent, en een feedbackbericht wordt alleen verzonden wanneer u het zelf verstuurt; het bevat wat u hebt ingevoerd en het instellingenbestand van het programma, waaruit het toegangstoken van de besturings-API is verwijderd.',
        'Het programma blijft zonder internetverbinding volledig bruikbaar; alleen de updatecontrole, de nieuwspagina en het feedbackformulier hebben er een nodig.',
      ],
    },
    {
      title: '7. GEEN GARANTIE',
      body: [
        'Het programma wordt geleverd „zoals het is”, zonder enige uitdrukkelijke of stilzwijgende garantie, met inbegrip van garanties van verkoopbaarheid, geschiktheid voor een bepaald doel en niet-inbreuk.',
        'Tessaverde garandeert niet dat het programma zonder onderbrekingen of fouten werkt, dat het met elk speakermodel of elke firmwareversie werkt, of dat gebreken worden verholpen.',
      ],
    },
    {
      title: '8. AANSPRAKELIJKHEID',
      body: [
        'Tessaverde is alleen onbeperkt aansprakelijk voor opzet en grove nalatigheid, en voor schade door letsel aan leven, lichaam of gezondheid.',
        'In alle andere gevallen is Tessaverde, voor zover de wet dat toestaat, niet aansprakelijk voor schade van welke aard ook, in het bijzonder niet voor gederfde winst, onderbroken uitzendingen of producties, gegevensverlies of schade aan apparatuur.',
        'U bent er zelf verantwoordelijk voor uw gegevens te back-uppen en het programma in uw omgeving te testen voordat u het in productie of in de uitzending gebruikt.',
      ],
    },
    {
      title: '9. DUUR EN BEËINDIGING',
      body: [
        'Deze overeenkomst geldt voor onbepaalde tijd. Uw licentie eindigt automatisch als u deze overeenkomst schendt; u moet dan stoppen met het gebruik van het programma en alle kopieën verwijderen.',
      ],
    },
    {
      title: '10. TOEPASSELIJK RECHT EN BEVOEGDE RECHTER',
      body: [
        'Op deze overeenkomst is Zwitsers recht van toepassing, met uitsluiting van het Verdrag der Verenigde Naties inzake internationale koopovereenkomsten betreffende roerende zaken.',
        'Voor zover de wet dat toestaat, is de rechter in Lugano, Zwitserland, exclusief bevoegd. Dwingende regels ter bescherming van consumenten in uw land van verblijf blijven onverlet.',
        'Mocht een bepaling van deze overeenkomst ongeldig zijn of worden, dan blijven de overige bepalingen van kracht. De ongeldige bepaling wordt vervangen door een geldige die het doel ervan het dichtst benadert.',
      ],
    },
    {
      title: '11. ZAKELIJKE FUNCTIES',
      body: [
        'Het programma bevat functies voor professioneel studiogebruik, in het bijzonder een UDP-afstandsbediening en een WebSocket-besturings-API voor mengpanelen en automatiseringssystemen.',
        'Deze functies openen netwerkpoorten op uw computer. U bent ervoor verantwoordelijk ze alleen in vertrouwde netwerken te gebruiken, ze met firewalls en een toegangstoken te beveiligen en ze correct te configureren.',
        'Tessaverde kan ondersteuning, aanpassingen of integratie voor bedrijfsomgevingen aanbieden op grond van afzonderlijke overeenkomsten. Zonder zo’n overeenkomst gelden de artikelen 1, 7 en 8 ook voor deze functies.',
      ],
    },
    {
      title: '12. MERKEN EN INHOUD',
      body: [
        'Sonos is een handelsmerk van Sonos, Inc. Vannodore Pellax is een onafhankelijk product; Tessaverde is niet gelieerd aan Sonos, Inc. en wordt niet door Sonos, Inc. onderschreven of gesponsord.',
        'U bent als enige verantwoordelijk voor de inhoud die u met het programma afspeelt en voor het bezit van de licenties die de openbare weergave of uitzending ervan vereist.',
      ],
    },
  ],
  copyright: 'Copyright © 2019 Tessaverde, Lugano. Alle rechten voorbehouden.',
};
