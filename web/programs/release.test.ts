// A release build's setup on a machine: scripts/test-release.sh builds it with a version, an
// application folder and a signature of its own, and names it here. Installed silently and shown
// in its window, it must carry that version everywhere the product shows one, ship the test's
// application with the build's signed uninstaller, and nothing else.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchChromium } from '../e2e/harness.mjs';
import {
  ROOT, UNINSTALL_KEY, exitCode, installed, openWindow, phase, prefixPath, readLog, regValue, registerRuntime,
  removeRuntime, startWindowRun, windowsPath, wine,
} from './harness.mjs';

const env = (name: string): string => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through scripts/test-release.sh`);
  return value;
};
const SETUP = env('QORA_RELEASE_SETUP');
const VERSION = env('QORA_RELEASE_VERSION');
const CA = env('QORA_RELEASE_CA');
const CHECK = env('QORA_RELEASE_CHECK');
const APP = env('QORA_RELEASE_APP');

const FOLDER = 'C:\\QORA release test\\Velmora';
const folder = prefixPath(FOLDER);
const LOG = join(ROOT, 'target/release-test/install.log');

/** The version texts and fields that a program's resources carry (qora-release-check version). */
function resourceVersion(program: string): Record<string, string> {
  const r = spawnSync(CHECK, ['version', program], { encoding: 'utf8' });
  expect(r.status, r.stderr).toBe(0);
  return Object.fromEntries(r.stdout.trim().split('\n').map((line) => line.split(': ') as [string, string]));
}

function signatureVerifies(program: string): { ok: boolean; out: string } {
  const r = spawnSync('osslsigncode', ['verify', '-CAfile', CA, '-in', program], { encoding: 'utf8' });
  return { ok: r.status === 0, out: r.stdout + r.stderr };
}

/** Every file below `dir`, as sorted relative paths with "/". */
function filesBelow(dir: string): string[] {
  const out: string[] = [];
  const walk = (at: string) => {
    for (const name of readdirSync(at)) {
      const path = join(at, name);
      if (statSync(path).isDirectory()) walk(path);
      else out.push(relative(dir, path).replaceAll('\\', '/'));
    }
  };
  walk(dir);
  return out.sort();
}

// MAJOR.MINOR.PATCH.BUILD of a version text ("9.2.0-beta.1" gives 9.2.0.0, "+7" sets BUILD).
const quad = (text: string) => {
  const [core, build = '0'] = text.split('+');
  return `${core.split('-')[0]}.${build}`;
};

let browser: Browser;

beforeAll(async () => {
  expect(installed(), 'the prefix must start without an installation').toBe(false);
  rmSync(LOG, { force: true });
  registerRuntime();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  if (installed()) wine([`${FOLDER}\\uninstall.exe`, '/S']);
  removeRuntime();
});

describe('a release build of the setup', () => {
  // Catches a version with two sources (the resources, the log and the record disagreeing), a
  // binary field that takes the pre-release, and the application's own uninstaller shipping.
  it('installs silently with its version in the resources, the log, the record and the entry', () => {
    expect(wine([SETUP, '/S', `/LOG=${windowsPath(LOG)}`, `/D=${FOLDER}`]).status).toBe(0);

    for (const program of [SETUP, join(folder, 'uninstall.exe')]) {
      expect(resourceVersion(program), program).toEqual({
        FileVersion: VERSION,
        ProductVersion: VERSION,
        'binary FileVersion': quad(VERSION),
        'binary ProductVersion': quad(VERSION),
        'manifest identity': quad(VERSION),
      });
    }
    const start = readLog(LOG).find((r) => r.event === 'start');
    expect(start).toMatchObject({ program: 'setup', version: VERSION });
    expect(readLog(LOG).find((r) => r.event === 'registered')).toMatchObject({ version: VERSION });
    expect(JSON.parse(readFileSync(join(folder, 'install.json'), 'utf8')).version).toBe(VERSION);
    expect(regValue(UNINSTALL_KEY, 'DisplayVersion')).toBe(VERSION);

    const shipped = filesBelow(APP).filter((f) => f.toLowerCase() !== 'uninstall.exe');
    expect(filesBelow(folder)).toEqual([...shipped, 'install.json', 'uninstall.exe'].sort());
    for (const f of shipped) expect(readFileSync(join(folder, f)).equals(readFileSync(join(APP, f))), f).toBe(true);
    expect(readFileSync(join(folder, 'uninstall.exe')).subarray(0, 2).toString()).toBe('MZ');
  });

  // Catches an uninstaller packed before it was signed: the one that the installed apps list runs
  // would warn about an unknown publisher.
  it('ships a signed uninstall.exe, and the setup itself is signed', () => {
    for (const program of [SETUP, join(folder, 'uninstall.exe')]) {
      const result = signatureVerifies(program);
      expect(result.ok, result.out).toBe(true);
    }
  });

  // Catches a state report that shows the built-in version instead of the payload's, or misses
  // the installation of that version.
  it('reports the version in its window', async () => {
    const run = await startWindowRun(SETUP);
    try {
      const page = await openWindow(browser, run.url);
      await phase(page, 'options');
      expect(await page.locator('main h1').innerText()).toBe(`Reinstall version ${VERSION}`);
      await page.locator('.footer').getByRole('button', { name: 'Cancel' }).click();
      expect(await exitCode(run.exited)).toBe(0);
    } finally {
      run.dispose();
    }
  });

  // Catches an uninstaller whose fallback list is the sample's: with the record gone, it must
  // still remove the test application's own files.
  it('uninstalls the application by its packed file list when the record is gone', async () => {
    rmSync(join(folder, 'install.json'));
    expect(wine([`${FOLDER}\\uninstall.exe`, '/S']).status).toBe(0);
    expect(installed()).toBe(false);
    // The uninstaller that was running is deleted by its relaunched copy once it has ended.
    const left = () => (existsSync(folder) ? filesBelow(folder) : []);
    for (let i = 0; i < 80 && left().length > 0; ++i) await new Promise((r) => setTimeout(r, 250));
    expect(left()).toEqual([]);
  });
});
