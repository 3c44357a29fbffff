import { defineConfig } from 'vitest/config';

// The real programs under Wine, one after another: they share the Wine prefix, its registry and
// the single-instance guard.
export default defineConfig({
  test: {
    include: ['programs/**/*.test.ts'],
    environment: 'node',
    testTimeout: 180_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    sequence: { concurrent: false },
  },
});
