import { defineConfig } from 'vitest/config';

// The setup of a release build (scripts/test-release.sh names it in QORA_RELEASE_SETUP), installed
// under Wine in the shared prefix.
export default defineConfig({
  test: {
    include: ['programs/release.test.ts'],
    environment: 'node',
    testTimeout: 180_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    sequence: { concurrent: false },
  },
});
