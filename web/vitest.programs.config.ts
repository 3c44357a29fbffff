import { defineConfig } from 'vitest/config';

// The real programs under Wine, one after another: they share the Wine prefix, its registry and
// the single-instance guard.
export default defineConfig({
  test: {
    include: ['programs/**/*.test.ts'],
    // The release build's own run (scripts/test-release.sh, vitest.release.config.ts).
    exclude: ['programs/release.test.ts'],
    environment: 'node',
    testTimeout: 180_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    sequence: { concurrent: false },
  },
});
