import { defineConfig } from 'vitest/config';

// Browser tests share one chromium per file and run files one after another to keep timings honest.
export default defineConfig({
  test: {
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30_000,
    hookTimeout: 30_000,
    fileParallelism: false,
  },
});
