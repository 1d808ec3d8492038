// Builds what the browser tests need (the page when web/dist is missing, and the fixture page), then serves both
// on 127.0.0.1 for the whole run.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { TestProject } from 'vitest/node';
import { startStaticServer } from './server';

const WEB = resolve(import.meta.dirname, '../..');
// PELLAX_WEB_DIST points the run at another build of the page (one made while web/dist is in use elsewhere).
export const DIST = process.env.PELLAX_WEB_DIST ? resolve(process.env.PELLAX_WEB_DIST) : resolve(WEB, 'dist');

declare module 'vitest' {
  export interface ProvidedContext {
    baseUrl: string;
  }
}

export default async function setup(project: TestProject) {
  const vite = resolve(WEB, 'node_modules/.bin/vite');
  if (!existsSync(resolve(DIST, 'index.html'))) execFileSync(vite, ['build'], { cwd: WEB, stdio: 'inherit' });
  // A fixture build of this run's own (so never locked against another build), so that two runs in one tree never
  // serve each other's half-written files.
  const fixtureDist = mkdtempSync(join(tmpdir(), 'pellax-fixture-'));
  execFileSync(vite, ['build', '--config', 'e2e/fixtures/vite.config.ts', '--outDir', fixtureDist, '--logLevel', 'warn', '--bypass-lock'], {
    cwd: WEB,
    stdio: 'inherit',
  });
  const server = await startStaticServer({ '/fixture/': fixtureDist, '/': DIST });
  project.provide('baseUrl', server.url);
  return async () => {
    await server.close();
    rmSync(fixtureDist, { recursive: true, force: true });
  };
}
