import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The build output is compiled into the desktop program and served under pellax://localhost/, so every reference
// stays relative and the fonts stay separate files (never inlined into the style sheet).
export default defineConfig({
  base: './',
  plugins: [svelte()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    // The engines that show the page (WebKitGTK, and chromium in tests) read OKLCH and color-mix natively; an older
    // target would make the minifier rewrite every theme colour into fallbacks.
    target: ['chrome120', 'safari17'],
    cssTarget: ['chrome120', 'safari17'],
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
    // The model tests import fresh module copies; the first one compiles them, which is slow on a busy machine.
    testTimeout: 30_000,
  },
});
