// The page's layers (README.md): views -> model -> bridge, and inside the model wiring -> behaviour -> stores; the
// theme, locale, product and legal modules sit under the model with the bridge. Imports that run against them are
// refused, as are import circles anywhere, .svelte components included, type-only imports too: a module that imports
// one importing it back has no direction, and at run time one of the two sees the other half-built. Tests may reach
// across the layers to set up what they check.
const tests = ['\\.test\\.ts$', '^src/test/'];
const views = '^src/lib/components/|^src/App\\.svelte$|^src/main\\.ts$';
const bridgeCalls = '^src/lib/bridge/(commands|transport)\\.ts$';

/** @type {import('dependency-cruiser').IConfiguration} */
module.exports = {
  forbidden: [
    {
      name: 'no-circular',
      severity: 'error',
      comment: 'This import closes a circle; move the shared part down a layer (see README.md).',
      from: {},
      to: { circular: true },
    },
    {
      name: 'stores-import-stores',
      severity: 'error',
      comment: 'A store imports other stores only, never behaviour, start-up wiring or a view.',
      from: { path: '^src/lib/model/stores/', pathNot: tests },
      to: { path: `^src/lib/model/(behaviour|wiring)/|${views}` },
    },
    {
      name: 'behaviour-below-wiring',
      severity: 'error',
      comment: 'Behaviour imports stores and behaviour below it, never start-up wiring or a view.',
      from: { path: '^src/lib/model/behaviour/', pathNot: tests },
      to: { path: `^src/lib/model/wiring/|${views}` },
    },
    {
      name: 'model-below-views',
      severity: 'error',
      comment: 'The model imports no view: views read the model and call its operations.',
      from: { path: '^src/lib/model/', pathNot: tests },
      to: { path: views },
    },
    {
      name: 'base-below-model',
      severity: 'error',
      comment: 'The bridge, theme, locale, product and legal modules import nothing of the model or the views.',
      from: { path: '^src/lib/(bridge|theme|i18n|legal)/|^src/lib/product\\.ts$', pathNot: tests },
      to: { path: `^src/lib/model/|${views}` },
    },
    {
      name: 'stores-call-no-commands',
      severity: 'error',
      comment: 'Stores hold state; only the settings store sends (its save chain). Commands go in behaviour.',
      from: { path: '^src/lib/model/stores/', pathNot: [...tests, '^src/lib/model/stores/settings\\.svelte\\.ts$'] },
      to: { path: bridgeCalls },
    },
    {
      name: 'views-call-through-model',
      severity: 'error',
      comment:
        'Views reach the back end through the model; only the version, serial and news probe are asked directly ' +
        '(About, the bottom bar, News).',
      from: {
        path: views,
        pathNot: [
          ...tests,
          '^src/lib/components/panels/(AboutDrawer|NewsDialog)\\.svelte$',
          '^src/lib/components/surface/BottomBar\\.svelte$',
        ],
      },
      to: { path: bridgeCalls },
    },
  ],
  options: {
    doNotFollow: { path: 'node_modules' },
    tsPreCompilationDeps: true,
    tsConfig: { fileName: 'tsconfig.json' },
    enhancedResolveOptions: { extensions: ['.ts', '.js', '.svelte'] },
  },
};
