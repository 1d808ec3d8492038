import type { LicenceText } from './types';

export const it: LicenceText = {
  intro: [
    'Contratto di licenza con l’utente finale per Vannodore Pellax, tra Lei e Tessaverde, Lugano, Svizzera (https://www.vannodore.example).',
    'La preghiamo di leggere attentamente questo contratto prima di installare il programma. Installando o utilizzando Vannodore Pellax Lei ne accetta le condizioni; se non le accetta, non installi né utilizzi il programma.',
  ],
  sections: [
    {
      title: '1. OGGETTO DEL CONTRATTO',
      body: [
        'Questo contratto disciplina l’uso di Vannodore Pellax, un programma per controllare zone Sonos da una postazione di studio, insieme alla sua documentazione e ai suoi aggiornamenti (il «programma»).',
        'Il programma è offerto come download gratuito. Non sussiste alcun diritto ad assistenza, manutenzione, aggiornamenti o a una determinata disponibilità del programma.',
      ],
    },
    {
      title: '2. CONCESSIONE DELLA LICENZA',
      body: [
        'Tessaverde Le concede una licenza non esclusiva, non trasferibile, gratuita e illimitata nel tempo per installare il programma su un numero qualsiasi di computer e utilizzarlo per scopi privati e commerciali.',
        'Tutti i diritti non espressamente concessi in questo contratto restano a Tessaverde. In particolare, il programma Le viene concesso in licenza, non venduto.',
      ],
    },
    {
      title: '3. CESSIONE DEL PROGRAMMA',
      body: [
        'Può cedere gratuitamente copie non modificate del pacchetto di installazione, a condizione che siano accompagnate da questo contratto e da tutte le note sul diritto d’autore.',
        'La vendita del programma, la sua combinazione con altri prodotti, la sua offerta su piattaforme pubbliche di download o la sua cessione nell’ambito di un servizio a pagamento richiedono il previo consenso scritto di Tessaverde.',
      ],
    },
    {
      title: '4. LIMITAZIONI',
      body: [
        'Non è consentito modificare, tradurre, decompilare, disassemblare o decodificare in altro modo il programma, salvo quando e nella misura in cui la legge applicabile lo consenta espressamente nonostante questa limitazione.',
        'Non è consentito rimuovere o alterare note sul diritto d’autore, marchi o altre indicazioni di proprietà, né utilizzare il programma per scopi illeciti.',
      ],
    },
    {
      title: '5. COMPONENTI DI TERZI',
      body: [
        'Il programma contiene componenti open source soggetti a licenze proprie. Tali condizioni, elencate alla voce «Credits» nel programma, prevalgono su questo contratto per i componenti interessati.',
      ],
    },
    {
      title: '6. CONNESSIONI DI RETE',
      body: [
        'Il programma comunica con i Suoi altoparlanti Sonos direttamente nella rete locale. Nessun dato sui Suoi altoparlanti o su ciò che riproducono viene trasmesso a Tessaverde o a terzi.',
        'Il programma verifica se esiste una versione più recente una volta all’avvio e ogni volta che Lei preme «Cerca aggiornamenti». Non vi sono interrogazioni periodiche; la verifica non trasmette dati personali oltre a quelli contenuti in qualsiasi richiesta web, come il Suo indirizzo IP.',
        'La pagina delle novità viene caricata solo quando Lei la apre, e un messaggio di feedback viene inviato solo quando Lei stesso lo invia; contiene quanto Lei ha inserito e il file delle impostazioni del programma, da cui è rimosso il token di accesso dell’API di controllo.',
        'Il programma resta pienamente utilizzabile senza connessione a internet; solo la verifica degli aggiornamenti, la pagina delle novità e il modulo di feedback ne hanno bisogno.',
      ],
    },
    {
      title: '7. ESCLUSIONE DI GARANZIA',
      body: [
        'Il programma è fornito «così com’è», senza garanzie di alcun tipo, espresse o implicite, comprese le garanzie di commerciabilità, idoneità a uno scopo particolare e non violazione di diritti altrui.',
        'Tessaverde non garantisce che il programma funzioni senza interruzioni o errori, che funzioni con ogni modello di altoparlante o versione di firmware, né che i difetti vengano corretti.',
      ],
    },
    {
      title: '8. RESPONSABILITÀ',
      body: [
        'Tessaverde risponde senza limiti solo per dolo e colpa grave, nonché per i danni derivanti da lesioni alla vita, all’integrità fisica o alla salute.',
        'In tutti gli altri casi, nei limiti consentiti dalla legge, Tessaverde non risponde di danni di alcun tipo, in particolare di mancato guadagno, trasmissioni o produzioni interrotte, perdita di dati o danni ai dispositivi.',
        'Lei è responsabile di effettuare copie di sicurezza dei Suoi dati e di verificare il programma nel Suo ambiente prima di impiegarlo in produzione o in onda.',
      ],
    },
    {
      title: '9. DURATA E RISOLUZIONE',
      body: [
        'Questo contratto ha durata indeterminata. La Sua licenza cessa automaticamente se Lei viola questo contratto; in tal caso deve smettere di utilizzare il programma e cancellarne tutte le copie.',
      ],
    },
    {
      title: '10. LEGGE APPLICABILE E FORO COMPETENTE',
      body: [
        'Questo contratto è regolato dal diritto svizzero, con esclusione della Convenzione delle Nazioni Unite sui contratti di compravendita internazionale di merci.',
        'Nei limiti consentiti dalla legge, il foro esclusivo è Lugano, Svizzera. Restano salve le norme imperative a tutela dei consumatori del Suo paese di residenza.',
        'Qualora una disposizione di questo contratto sia o diventi invalida, le restanti disposizioni rimangono in vigore. La disposizione invalida è sostituita da una valida che si avvicini il più possibile al suo scopo.',
      ],
    },
    {
      title: '11. FUNZIONI PROFESSIONALI',
      body: [
        'Il programma contiene funzioni per l’uso professionale in studio, in particolare un telecomando UDP e un’API di controllo WebSocket per mixer e sistemi di automazione.',
        'Queste funzioni aprono porte di rete sul Suo computer. Lei è responsabile di utilizzarle solo in reti affidabili, di proteggerle con firewall e un token di accesso e di configurarle.',
        'Tessaverde può offrire assistenza, adattamenti o integrazione per ambienti aziendali sulla base di accordi separati. In assenza di tale accordo, le sezioni 1, 7 e 8 si applicano anche a queste funzioni.',
      ],
    },
    {
      title: '12. MARCHI E CONTENUTI',
      body: [
        'Sonos è un marchio di Sonos, Inc. Vannodore Pellax è un prodotto indipendente; Tessaverde non è affiliata a Sonos, Inc. né approvata o sponsorizzata da Sonos, Inc.',
        'Lei è l’unico responsabile dei contenuti che riproduce con il programma e del possesso delle licenze richieste per la loro diffusione pubblica o trasmissione.',
      ],
    },
  ],
  copyright: 'Copyright © 2019 Tessaverde, Lugano. Tutti i diritti riservati.',
};
