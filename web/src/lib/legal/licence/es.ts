import type { LicenceText } from './types';

export const es: LicenceText = {
  intro: [
    'Contrato de licencia de usuario final de Vannodore Pellax, entre usted y Tessaverde, Lugano, Suiza (https://www.vannodore.example).',
    'Lea atentamente este contrato antes de instalar el programa. Al instalar o utilizar Vannodore Pellax usted acepta sus condiciones; si no las acepta, no instale ni utilice el programa.',
  ],
  sections: [
    {
      title: '1. OBJETO DEL CONTRATO',
      body: [
        'Este contrato regula el uso de Vannodore Pellax, un programa para controlar zonas Sonos desde un puesto de trabajo de estudio, junto con su documentación y sus actualizaciones (el «programa»).',
        'El programa se ofrece como descarga gratuita. No existe derecho alguno a soporte, mantenimiento, actualizaciones ni a una disponibilidad determinada del programa.',
      ],
    },
    {
      title: '2. CONCESIÓN DE LA LICENCIA',
      body: [
        'Tessaverde le concede una licencia no exclusiva, intransferible, gratuita e ilimitada en el tiempo para instalar el programa en cualquier número de ordenadores y utilizarlo con fines privados y comerciales.',
        'Todos los derechos no concedidos expresamente en este contrato quedan reservados a Tessaverde. En particular, el programa se le concede bajo licencia, no se le vende.',
      ],
    },
    {
      title: '3. CESIÓN DEL PROGRAMA',
      body: [
        'Puede ceder copias sin modificar del paquete de instalación de forma gratuita, siempre que se incluyan este contrato y todos los avisos de derechos de autor.',
        'La venta del programa, su combinación con otros productos, su oferta en plataformas públicas de descarga o su cesión como parte de un servicio de pago requieren el consentimiento previo y por escrito de Tessaverde.',
      ],
    },
    {
      title: '4. RESTRICCIONES',
      body: [
        'No puede modificar, traducir, descompilar, desensamblar ni aplicar ingeniería inversa de ningún otro modo al programa, salvo cuando y en la medida en que la legislación aplicable lo permita expresamente pese a esta restricción.',
        'No puede eliminar ni alterar avisos de derechos de autor, marcas u otros avisos de propiedad, ni utilizar el programa con fines ilícitos.',
      ],
    },
    {
      title: '5. COMPONENTES DE TERCEROS',
      body: [
        'El programa contiene componentes de código abierto sujetos a sus propias licencias. Esas condiciones, enumeradas en «Credits» dentro del programa, prevalecen sobre este contrato para los componentes afectados.',
      ],
    },
    {
      title: '6. CONEXIONES DE RED',
      body: [
        'El programa se comunica con sus altavoces Sonos directamente en su red local. No se envía a Tessaverde ni a terceros ningún dato sobre sus altavoces ni sobre lo que reproducen.',
        'El programa comprueba si hay una versión más reciente una vez al iniciarse y cada vez que usted pulsa «Buscar actualizaciones». No hay consultas periódicas; la comprobación no transmite más datos personales que los que lleva cualquier petición web, como su dirección IP.',
        'La página de novedades solo se carga cuando usted la abre, y un mensaje de comentarios solo se envía cuando usted mismo lo envía; contiene lo que usted ha escrito y el archivo de configuración del programa, sin el token de acceso de la API de control.',
        'El programa sigue siendo plenamente utilizable sin conexión a internet; solo la comprobación de actualizaciones, la página de novedades y el formulario de comentarios la necesitan.',
      ],
    },
    {
      title: '7. SIN GARANTÍA',
      body: [
        'El programa se proporciona «tal cual», sin garantía de ningún tipo, expresa o implícita, incluidas las garantías de comerciabilidad, idoneidad para un fin determinado y no infracción.',
        'Tessaverde no garantiza que el programa funcione sin interrupciones ni errores, que funcione con todos los modelos de altavoz o versiones de firmware, ni que se corrijan los defectos.',
      ],
    },
    {
      title: '8. RESPONSABILIDAD',
      body: [
        'Tessaverde responde de forma ilimitada únicamente por dolo y negligencia grave, así como por los daños derivados de lesiones a la vida, la integridad física o la salud.',
        'En todos los demás casos, y en la medida en que la ley lo permita, Tessaverde no responde de daños de ningún tipo, en particular de lucro cesante, emisiones o producciones interrumpidas, pérdida de datos o daños en equipos.',
        'Usted es responsable de hacer copias de seguridad de sus datos y de probar el programa en su entorno antes de utilizarlo en producción o en antena.',
      ],
    },
    {
      title: '9. DURACIÓN Y RESOLUCIÓN',
      body: [
        'Este contrato tiene una duración indefinida. Su licencia termina automáticamente si usted incumple este contrato; en ese caso debe dejar de utilizar el programa y eliminar todas las copias.',
      ],
    },
    {
      title: '10. LEY APLICABLE Y JURISDICCIÓN',
      body: [
        'Este contrato se rige por el derecho suizo, con exclusión de la Convención de las Naciones Unidas sobre los Contratos de Compraventa Internacional de Mercaderías.',
        'En la medida en que la ley lo permita, el fuero exclusivo es Lugano, Suiza. Las normas imperativas de protección de los consumidores de su país de residencia no se ven afectadas.',
        'Si alguna disposición de este contrato fuera o llegara a ser inválida, las demás seguirán vigentes. La disposición inválida se sustituirá por una válida que se aproxime lo más posible a su finalidad.',
      ],
    },
    {
      title: '11. FUNCIONES PROFESIONALES',
      body: [
        'El programa contiene funciones para el uso profesional en estudio, en particular un control remoto UDP y una API de control WebSocket para mesas de mezclas y sistemas de automatización.',
        'Estas funciones abren puertos de red en su ordenador. Usted es responsable de utilizarlas solo en redes de confianza, de protegerlas con cortafuegos y un token de acceso y de su configuración.',
        'Tessaverde puede ofrecer soporte, adaptaciones o integración para entornos empresariales mediante acuerdos separados. A falta de tal acuerdo, las secciones 1, 7 y 8 se aplican también a estas funciones.',
      ],
    },
    {
      title: '12. MARCAS Y CONTENIDOS',
      body: [
        'Sonos es una marca de Sonos, Inc. Vannodore Pellax es un producto independiente; Tessaverde no está afiliada a Sonos, Inc. ni cuenta con su respaldo o patrocinio.',
        'Usted es el único responsable de los contenidos que reproduce con el programa y de disponer de las licencias que exija su comunicación pública o su emisión.',
      ],
    },
  ],
  copyright: 'Copyright © 2019 Tessaverde, Lugano. Todos los derechos reservados.',
};
