import type { LicenceText } from './types';

export const fr: LicenceText = {
  intro: [
    'Contrat de licence utilisateur final de Vannodore Pellax, conclu entre vous et Tessaverde, Lugano, Suisse (https://www.vannodore.example).',
    'Veuillez lire attentivement ce contrat avant d’installer le programme. En installant ou en utilisant Vannodore Pellax, vous en acceptez les conditions ; si vous ne les acceptez pas, n’installez pas et n’utilisez pas le programme.',
  ],
  sections: [
    {
      title: '1. OBJET DU CONTRAT',
      body: [
        'Ce contrat régit votre utilisation de Vannodore Pellax, un programme de commande des zones Sonos depuis un poste de travail de studio, ainsi que de sa documentation et de ses mises à jour (le « programme »).',
        'Le programme est proposé en téléchargement gratuit. Il n’existe aucun droit à une assistance, à une maintenance, à des mises à jour ni à une disponibilité particulière du programme.',
      ],
    },
    {
      title: '2. CONCESSION DE LICENCE',
      body: [
        'Tessaverde vous concède une licence non exclusive, non transférable, gratuite et illimitée dans le temps pour installer le programme sur un nombre quelconque d’ordinateurs et l’utiliser à des fins privées et commerciales.',
        'Tous les droits qui ne sont pas expressément concédés par ce contrat restent la propriété de Tessaverde. En particulier, le programme vous est concédé sous licence et non vendu.',
      ],
    },
    {
      title: '3. TRANSMISSION DU PROGRAMME',
      body: [
        'Vous pouvez transmettre gratuitement des copies non modifiées du paquet d’installation, à condition d’y joindre ce contrat et toutes les mentions de droits d’auteur.',
        'La vente du programme, son regroupement avec d’autres produits, sa mise à disposition sur des plateformes publiques de téléchargement ou sa transmission dans le cadre d’un service payant nécessitent l’accord écrit préalable de Tessaverde.',
      ],
    },
    {
      title: '4. RESTRICTIONS',
      body: [
        'Vous ne pouvez pas modifier, traduire, décompiler, désassembler ni rétroconcevoir d’une autre manière le programme, sauf lorsque et dans la mesure où la loi applicable l’autorise expressément malgré cette restriction.',
        'Vous ne pouvez ni supprimer ni modifier les mentions de droits d’auteur, les marques ou toute autre mention de propriété, ni utiliser le programme à des fins illicites.',
      ],
    },
    {
      title: '5. COMPOSANTS DE TIERS',
      body: [
        'Le programme contient des composants open source soumis à leurs propres licences. Ces conditions, énumérées sous « Credits » dans le programme, prévalent sur ce contrat pour les composants concernés.',
      ],
    },
    {
      title: '6. CONNEXIONS RÉSEAU',
      body: [
        'Le programme communique avec vos enceintes Sonos directement sur votre réseau local. Aucune donnée sur vos enceintes ni sur ce qu’elles diffusent n’est transmise à Tessaverde ou à des tiers.',
        'Le programme vérifie s’il existe une version plus récente une fois au démarrage et chaque fois que vous appuyez sur « Rechercher une mise à jour ». Il n’y a aucune interrogation périodique ; la vérification ne transmet pas d’autres données personnelles que celles que porte toute requête web, comme votre adresse IP.',
        'La page d’actualités n’est chargée que lorsque vous l’ouvrez, et un message de commentaires n’est envoyé que lorsque vous l’envoyez vous-même ; il contient ce que vous avez saisi et le fichier de réglages du programme, dont le jeton d’accès de l’API de commande est retiré.',
        'Le programme reste entièrement utilisable sans connexion à internet ; seules la recherche de mises à jour, la page d’actualités et le formulaire de commentaires en ont besoin.',
      ],
    },
    {
      title: '7. ABSENCE DE GARANTIE',
      body: [
        'Le programme est fourni « en l’état », sans garantie d’aucune sorte, expresse ou implicite, y compris les garanties de qualité marchande, d’adéquation à un usage particulier et d’absence de contrefaçon.',
        'Tessaverde ne garantit pas que le programme fonctionne sans interruption ni erreur, qu’il fonctionne avec tous les modèles d’enceintes ou toutes les versions de micrologiciel, ni que les défauts seront corrigés.',
      ],
    },
    {
      title: '8. RESPONSABILITÉ',
      body: [
        'Tessaverde n’est responsable sans limitation qu’en cas de faute intentionnelle ou de négligence grave, ainsi que pour les dommages résultant d’une atteinte à la vie, à l’intégrité corporelle ou à la santé.',
        'Dans tous les autres cas, et dans la mesure permise par la loi, Tessaverde n’est responsable d’aucun dommage, notamment du manque à gagner, des émissions ou productions interrompues, des pertes de données ou des dommages aux appareils.',
        'Il vous appartient de sauvegarder vos données et de tester le programme dans votre environnement avant de l’utiliser en production ou à l’antenne.',
      ],
    },
    {
      title: '9. DURÉE ET RÉSILIATION',
      body: [
        'Ce contrat est conclu pour une durée indéterminée. Votre licence prend fin automatiquement si vous enfreignez ce contrat ; vous devez alors cesser d’utiliser le programme et en supprimer toutes les copies.',
      ],
    },
    {
      title: '10. DROIT APPLICABLE ET FOR',
      body: [
        'Ce contrat est régi par le droit suisse, à l’exclusion de la Convention des Nations Unies sur les contrats de vente internationale de marchandises.',
        'Dans la mesure permise par la loi, le for exclusif est Lugano, Suisse. Les dispositions impératives de protection des consommateurs de votre pays de résidence ne sont pas affectées.',
        'Si une disposition de ce contrat est ou devient invalide, les autres dispositions restent en vigueur. La disposition invalide est remplacée par une disposition valide qui se rapproche le plus de son objectif.',
      ],
    },
    {
      title: '11. FONCTIONS PROFESSIONNELLES',
      body: [
        'Le programme contient des fonctions destinées à un usage professionnel en studio, notamment une télécommande UDP et une API de commande WebSocket pour consoles de mixage et systèmes d’automatisation.',
        'Ces fonctions ouvrent des ports réseau sur votre ordinateur. Il vous appartient de ne les exploiter que sur des réseaux de confiance, de les protéger par des pare-feu et un jeton d’accès, et de les configurer.',
        'Tessaverde peut proposer une assistance, des adaptations ou une intégration pour les environnements d’entreprise dans le cadre d’accords distincts. En l’absence d’un tel accord, les sections 1, 7 et 8 s’appliquent également à ces fonctions.',
      ],
    },
    {
      title: '12. MARQUES ET CONTENUS',
      body: [
        'Sonos est une marque de Sonos, Inc. Vannodore Pellax est un produit indépendant ; Tessaverde n’est ni affiliée à Sonos, Inc., ni approuvée ou parrainée par Sonos, Inc.',
        'Vous êtes seul responsable des contenus que vous diffusez avec le programme et de la détention des licences qu’exige leur diffusion publique ou leur radiodiffusion.',
      ],
    },
  ],
  copyright: 'Copyright © 2019 Tessaverde, Lugano. Tous droits réservés.',
};
