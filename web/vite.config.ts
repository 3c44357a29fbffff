import { defineConfig } from 'vite';
import { resolve } from 'node:path';

// The window host serves the page set under a per-run path prefix, so every
// reference in the built page is relative and nothing is inlined as data:.
export default defineConfig({
  base: './',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: resolve(import.meta.dirname, '../target/web-setup'),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    target: 'es2022',
    cssMinify: 'lightningcss',
    rollupOptions: { input: resolve(import.meta.dirname, 'installer.html') },
  },
});
