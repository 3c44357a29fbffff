import { defineConfig } from 'vite';
import { resolve } from 'node:path';

// The window host serves the page set under a per-run path prefix, so every
// reference in the built page is relative and nothing is inlined as data:.
// `--mode preview` builds the same pages with the made-up back end (?demo=...) for the
// browser tests and screenshots, into a folder of its own; the shipped set never contains it.
export default defineConfig(({ mode }) => ({
  base: './',
  // Preact's h(type, props, ...children) calls come out smaller than the automatic runtime's
  // jsx(type, {...props, children}); the type checker's view of JSX is the same either way.
  oxc: { jsx: { runtime: 'classic', pragma: 'h', pragmaFrag: 'Fragment' }, jsxInject: "import { h, Fragment } from 'preact'" },
  build: {
    outDir: resolve(import.meta.dirname, mode === 'preview' ? '../target/web-preview' : '../target/web-setup'),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    target: 'es2022',
    cssMinify: 'lightningcss',
    rollupOptions: { input: resolve(import.meta.dirname, 'installer.html') },
  },
}));
