import { defineConfig } from 'vitest/config';

// Browser tests: playwright-core drives Debian's chromium against the built page on 127.0.0.1.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    globalSetup: ['e2e/harness/global-setup.ts'],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    // A page on a loaded machine may take seconds to get somewhere; a poll gives up only well inside a test's time.
    expect: { poll: { timeout: 30_000 } },
    fileParallelism: true,
    maxWorkers: 4,
  },
});
