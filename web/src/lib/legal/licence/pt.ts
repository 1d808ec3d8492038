import type { LicenceText } from './types';

export const pt: LicenceText = {
  intro: [
    'Contrato de licença de utilizador final do Vannodore Pellax, entre si e a Tessaverde, Lugano, Suíça (https://www.vannodore.example).',
    'Leia atentamente este contrato antes de instalar o programa. Ao instalar ou utilizar o Vannodore Pellax, aceita as suas condições; se não as aceitar, não instale nem utilize o programa.',
  ],
  sections: [
    {
      title: '1. OBJETO DO CONTRATO',
      body: [
        'Este contrato regula a utilização do Vannodore Pellax, um programa para controlar zonas Sonos a partir de um posto de trabalho de estúdio, juntamente com a sua documentação e atualizações (o «programa»).',
        'O programa é disponibilizado como transferência gratuita. Não existe qualquer direito a suporte, manutenção, atualizações ou a uma determinada disponibilidade do programa.',
      ],
    },
    {
      title: '2. CONCESSÃO DA LICENÇA',
      body: [
        'A Tessaverde concede-lhe uma licença não exclusiva, intransmissível, gratuita e ilimitada no tempo para instalar o programa em qualquer número de computadores e utilizá-lo para fins privados e comerciais.',
        'Todos os direitos não concedidos expressamente neste contrato permanecem com a Tessaverde. Em particular, o programa é-lhe licenciado, não vendido.',
      ],
    },
    {
      title: '3. CEDÊNCIA DO PROGRAMA',
      body: [
        'Pode ceder gratuitamente cópias não modificadas do pacote de instalação, desde que sejam acompanhadas deste contrato e de todos os avisos de direitos de autor.',
        'A venda do programa, a sua combinação com outros produtos, a sua oferta em plataformas públicas de transferência ou a sua cedência no âmbito de um serviço pago requerem o consentimento prévio e por escrito da Tessaverde.',
      ],
    },
    {
      title: '4. RESTRIÇÕES',
      body: [
        'Não pode modificar, traduzir, descompilar, desmontar ou de outro modo fazer engenharia inversa do programa, exceto quando e na medida em que a lei aplicável o permita expressamente apesar desta restrição.',
        'Não pode remover nem alterar avisos de direitos de autor, marcas ou outros avisos de propriedade, nem utilizar o programa para fins ilícitos.',
      ],
    },
    {
      title: '5. COMPONENTES DE TERCEIROS',
      body: [
        'O programa contém componentes de código aberto sujeitos às suas próprias licenças. Essas condições, enumeradas em «Credits» no programa, prevalecem sobre este contrato para os componentes em causa.',
      ],
    },
    {
      title: '6. LIGAÇÕES DE REDE',
      body: [
        'O programa comunica com as suas colunas Sonos diretamente na sua rede local. Não são enviados à Tessaverde nem a terceiros quaisquer dados sobre as suas colunas ou sobre o que reproduzem.',
        'O programa verifica se existe uma versão mais recente uma vez ao iniciar e sempre que prime «Procurar atualizações». Não há consultas periódicas; a verificação não transmite dados pessoais além dos que qualquer pedido web contém, como o seu endereço IP.',
        'A página de novidades só é carregada quando a abre, e uma mensagem de feedback só é enviada quando a envia pessoalmente; contém o que introduziu e o ficheiro de definições do programa, do qual é removido o token de acesso da API de controlo.',
        'O programa continua totalmente utilizável sem ligação à internet; apenas a verificação de atualizações, a página de novidades e o formulário de feedback precisam dela.',
      ],
    },
    {
      title: '7. AUSÊNCIA DE GARANTIA',
      body: [
        'O programa é fornecido «tal como está», sem garantias de qualquer tipo, expressas ou implícitas, incluindo as garantias de comercialização, adequação a um fim específico e não violação.',
        'A Tessaverde não garante que o programa funcione sem interrupções nem erros, que funcione com todos os modelos de colunas ou versões de firmware, nem que os defeitos sejam corrigidos.',
      ],
    },
    {
      title: '8. RESPONSABILIDADE',
      body: [
        'A Tessaverde só responde ilimitadamente por dolo e negligência grave, bem como por danos resultantes de lesões à vida, à integridade física ou à saúde.',
        'Em todos os outros casos, na medida permitida por lei, a Tessaverde não responde por danos de qualquer natureza, em particular por lucros cessantes, emissões ou produções interrompidas, perda de dados ou danos em equipamentos.',
        'É responsável por fazer cópias de segurança dos seus dados e por testar o programa no seu ambiente antes de o utilizar em produção ou em emissão.',
      ],
    },
    {
      title: '9. DURAÇÃO E CESSAÇÃO',
      body: [
        'Este contrato vigora por tempo indeterminado. A sua licença cessa automaticamente se violar este contrato; nesse caso, deve deixar de utilizar o programa e eliminar todas as cópias.',
      ],
    },
    {
      title: '10. LEI APLICÁVEL E FORO',
      body: [
        'Este contrato rege-se pelo direito suíço, com exclusão da Convenção das Nações Unidas sobre os Contratos de Compra e Venda Internacional de Mercadorias.',
        'Na medida permitida por lei, o foro exclusivo é Lugano, Suíça. As normas imperativas de proteção dos consumidores do seu país de residência não são afetadas.',
        'Se alguma disposição deste contrato for ou se tornar inválida, as restantes disposições mantêm-se em vigor. A disposição inválida é substituída por uma válida que mais se aproxime da sua finalidade.',
      ],
    },
    {
      title: '11. FUNÇÕES PROFISSIONAIS',
      body: [
        'O programa contém funções para utilização profissional em estúdio, em particular um controlo remoto UDP e uma API de controlo WebSocket para mesas de mistura e sistemas de automação.',
        'Estas funções abrem portas de rede no seu computador. É responsável por utilizá-las apenas em redes de confiança, por protegê-las com firewalls e um token de acesso e pela sua configuração.',
        'A Tessaverde pode oferecer suporte, adaptações ou integração para ambientes empresariais mediante acordos separados. Na falta de tal acordo, as secções 1, 7 e 8 aplicam-se também a estas funções.',
      ],
    },
    {
      title: '12. MARCAS E CONTEÚDOS',
      body: [
        'Sonos é uma marca da Sonos, Inc. O Vannodore Pellax é um produto independente; a Tessaverde não está afiliada à Sonos, Inc., nem é apoiada ou patrocinada pela Sonos, Inc.',
        'É o único responsável pelos conteúdos que reproduz com o programa e por deter as licenças exigidas pela sua execução pública ou emissão.',
      ],
    },
  ],
  copyright: 'Copyright © 2019 Tessaverde, Lugano. Todos os direitos reservados.',
};
