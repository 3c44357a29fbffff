// Update setups as users and the application's updater run them: setup.exe installs the build's
// version A, then the test update setup (the same program around an update payload from A to a
// second version B of the sample folder, built by the Windows build) runs silently and in its
// window under Wine, the window in headless chromium.
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync, mkdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../e2e/harness.mjs';
import {
  ROOT, SETUP, UNINSTALL_KEY, endProgram, exitCode, installed, openWindow, phase, prefixPath, processesOf, readLog,
  regValue, registerRuntime, removeRuntime, startWindowRun, windowsPath, wine,
} from './harness.mjs';

const PROGRAMS = join(ROOT, 'target/build/win/test-programs');
const UPDATE = join(PROGRAMS, 'qora-test-update.exe');
const UPDATE_INFO = join(PROGRAMS, 'qora-test-update.json');
/** What the build wrote about the test update: A, B, the full setup's address and B's folder. */
const info: { from: string; to: string; fullSetupUrl: string; folder: string } = existsSync(UPDATE_INFO)
  ? JSON.parse(readFileSync(UPDATE_INFO, 'utf8'))
  : { from: '', to: '', fullSetupUrl: '', folder: '' };

const FOLDER = 'C:\\QORA update runs\\Velmora';
const folder = prefixPath(FOLDER);
const user = prefixPath(`C:\\users\\${process.env.USER ?? 'root'}`);
const SHORTCUTS = {
  desktop: join(user, 'Desktop/QORA.lnk'),
  startMenu: join(user, 'AppData/Roaming/Microsoft/Windows/Start Menu/Programs/QORA.lnk'),
  startup: join(user, 'AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/QORA.lnk'),
};
const LOGS = join(ROOT, 'target/update run logs');

/** A fresh log file for one test and its "/LOG=" switch. */
function freshLog(name: string) {
  mkdirSync(LOGS, { recursive: true });
  const path = join(LOGS, name);
  rmSync(path, { force: true });
  return { path, option: `/LOG=${windowsPath(path)}` };
}

/** Every file below `root` (relative, "/"-separated) with the SHA-256 of its bytes. */
function snapshot(root: string): Map<string, string> {
  const out = new Map<string, string>();
  if (!existsSync(root)) return out;
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else out.set(relative(root, path).split('\\').join('/'), createHash('sha256').update(readFileSync(path)).digest('hex'));
    }
  };
  walk(root);
  return out;
}

/** The case-insensitive existence of a path, as Windows sees it. */
function existsAnyCase(path: string): boolean {
  let at = '/';
  for (const part of path.split('/').filter(Boolean)) {
    if (!existsSync(at)) return false;
    const found = readdirSync(at).find((name) => name.toLowerCase() === part.toLowerCase());
    if (!found) return false;
    at = join(at, found);
  }
  return true;
}

const shortcutsNow = () => Object.fromEntries(Object.entries(SHORTCUTS).map(([k, p]) => [k, existsAnyCase(p)]));
const installA = () => expect(wine([SETUP, '/S', `/D=${FOLDER}`]).status).toBe(0);
const refusedText = (reason: string) =>
  `This update does not apply: ${reason}. Nothing was changed. Run the full setup of QORA ${info.to} instead, from ${info.fullSetupUrl}.`;

let browser: Browser;

beforeAll(async () => {
  expect(existsSync(UPDATE), `the Windows build makes the test update setup ${UPDATE}`).toBe(true);
  expect(installed(), 'the prefix must start without an installation').toBe(false);
  registerRuntime();
  browser = await launchChromium();
});

afterEach(() => {
  endProgram('setup.exe');
  endProgram('qora-test-update.exe');
  endProgram('uninstall.exe');
  endProgram('QORA.exe');
  if (installed()) wine([`${FOLDER}\\uninstall.exe`, '/S']);
  rmSync(folder, { recursive: true, force: true });
});

afterAll(async () => {
  await browser?.close();
  removeRuntime();
});

describe('the update setup without a window', () => {
  // Catches an update that leaves a file of A (the removed one, the moved one's old path), misses
  // a changed, moved or added file, writes a record or uninstall entry of the old version, loses
  // the shortcuts, or leaves an installation that its own check does not find intact.
  it('turns an installation of A into exactly B', async () => {
    installA();
    const shortcuts = shortcutsNow();
    expect(shortcuts).toMatchObject({ desktop: true, startMenu: true });
    const before = snapshot(folder);
    const log = freshLog('update.log');
    // No "/D=": the update finds the registered folder, as the updater runs it.
    const run = wine([UPDATE, '/S', log.option]);
    expect(run.status, run.out).toBe(0);

    const expected = snapshot(info.folder);
    const after = snapshot(folder);
    const record = JSON.parse(readFileSync(join(folder, 'install.json'), 'utf8'));
    after.delete('install.json');
    expect([...after.keys()].sort()).toEqual([...expected.keys()].sort());
    for (const [path, hash] of expected) expect(after.get(path), path).toBe(hash);
    // The sample's second version differs from the first where the build changed it.
    expect(before.has('spicetify/MIT-NOTICE.txt') && !after.has('spicetify/MIT-NOTICE.txt')).toBe(true);
    expect(after.get('extension/firefox/lib/psl.js')).toBe(before.get('extension/firefox/psl.js'));
    expect(after.get('QORA.exe')).not.toBe(before.get('QORA.exe'));

    expect(record.version).toBe(info.to);
    expect(record.files.map((f: string) => f.replaceAll('\\', '/')).sort()).toEqual([...expected.keys()].sort());
    expect(record.sha256).toEqual(record.files.map((f: string) => expected.get(f.replaceAll('\\', '/'))));
    expect(regValue(UNINSTALL_KEY, 'DisplayVersion')).toBe(info.to);
    expect(regValue(UNINSTALL_KEY, 'InstallLocation')).toBe(FOLDER);
    expect(shortcutsNow()).toEqual(shortcuts);

    const [setup] = processesOf(readLog(log.path), 'setup');
    expect(setup.filter((r) => r.event === 'folder')).toMatchObject([{ path: FOLDER, why: 'registered' }]);
    expect(setup.filter((r) => r.event === 'registered')).toMatchObject([{ version: info.to }]);
    expect(setup.filter((r) => ['failure', 'updateRefused'].includes(r.event))).toEqual([]);
    expect(setup.at(-1)).toMatchObject({ event: 'exit', code: 0 });

    const verify = wine([`${FOLDER}\\uninstall.exe`, '/VERIFY']);
    expect(verify.status, verify.out).toBe(0);
  });

  // Catches an update that does not apply but changes something, ends with another code than 5
  // (the updater then would not fall back to the full setup), or logs no reason.
  it.each([
    { name: 'nothing installed', damage: null, reason: 'notInstalled', files: [] as string[] },
    { name: 'a flipped byte in a file it patches', damage: 'ludusavi/manifest.yaml', reason: 'sourceDiffers',
      files: ['ludusavi/manifest.yaml'] },
    { name: 'a flipped byte in a file it keeps under a new path', damage: 'extension/firefox/psl.js', reason: 'sourceDiffers',
      files: ['extension/firefox/psl.js'] },
  ])('changes nothing and ends with 5: $name', async ({ damage, reason, files }) => {
    if (damage) {
      installA();
      const path = join(folder, damage);
      const bytes = readFileSync(path);
      bytes[bytes.length >> 1] ^= 0x01;
      writeFileSync(path, bytes);
    }
    const before = snapshot(folder);
    const entry = regValue(UNINSTALL_KEY, 'DisplayVersion');
    const log = freshLog(`refused-${reason}-${files.length}.log`);
    const run = wine([UPDATE, '/S', log.option, `/D=${FOLDER}`]);
    expect(run.status, run.out).toBe(5);
    expect(snapshot(folder)).toEqual(before);
    expect(existsSync(folder)).toBe(damage !== null);
    expect(regValue(UNINSTALL_KEY, 'DisplayVersion')).toBe(entry);

    const [setup] = processesOf(readLog(log.path), 'setup');
    const refused = setup.filter((r) => r.event === 'updateRefused');
    expect(refused).toHaveLength(1);
    expect(refused[0].reason).toBe(reason);
    expect(refused[0].files.map((f: string) => f.replaceAll('\\', '/'))).toEqual(files);
    expect(setup.filter((r) => r.event === 'failure').map((r) => r.text)).toEqual([refusedText(refused[0].text)]);
    expect(setup.at(-1)).toMatchObject({ event: 'exit', code: 5 });
  });
});

describe('the update setup in its window', () => {
  const open = (url: string): Promise<Page> => openWindow(browser, url);
  const heading = (page: Page) => page.locator('main h1').innerText();
  const lead = (page: Page) => page.locator('main .lead').innerText();
  const mainButton = (page: Page) => page.locator('.footer .btn.large');

  // Catches a window that shows the full setup's texts for an update, or an update that the
  // window cannot run to its end.
  it('says it updates A to B, and updates through the window', async () => {
    installA();
    const run = await startWindowRun(UPDATE, [`/D=${FOLDER}`]);
    try {
      const page = await open(run.url);
      await phase(page, 'options');
      expect(await heading(page)).toBe(`Update QORA ${info.from} to ${info.to}`);
      expect(await lead(page)).toBe(`Version ${info.from} is installed. Only what changed is replaced; your settings and data are kept.`);
      expect(await page.locator('.brand .pill').innerText()).toBe(`Version ${info.to}`);
      const launch = page.locator('.switch-row', { hasText: 'Open when finished' });
      if ((await launch.getByRole('switch').getAttribute('aria-checked')) === 'true') await launch.click();
      expect(await mainButton(page).innerText()).toBe('Update');
      await mainButton(page).click();
      await phase(page, 'done', 120_000);
      expect(await heading(page)).toBe(`Updated to ${info.to}`);
      await page.getByRole('button', { name: 'Finish' }).click();
      expect(await exitCode(run.exited)).toBe(0);
    } finally {
      run.dispose();
    }
    expect(JSON.parse(readFileSync(join(folder, 'install.json'), 'utf8')).version).toBe(info.to);
    expect(regValue(UNINSTALL_KEY, 'DisplayVersion')).toBe(info.to);
  });

  // Catches a window that lets the user start an update that cannot apply, or does not say what
  // to run instead.
  it('over another version, names the full setup and offers no update', async () => {
    installA();
    expect(wine(['reg', 'add', UNINSTALL_KEY, '/v', 'DisplayVersion', '/d', '8.4.0', '/f']).status).toBe(0);
    const run = await startWindowRun(UPDATE, [`/D=${FOLDER}`]);
    try {
      const page = await open(run.url);
      await phase(page, 'options');
      expect(await heading(page)).toBe(`This update is for version ${info.from}`);
      expect(await lead(page)).toBe(
        `Version 8.4.0 is installed, so this update does not apply to it. Run the full setup of QORA ${info.to} instead.`,
      );
      const link = page.getByRole('link', { name: info.fullSetupUrl });
      expect(await link.getAttribute('href')).toBe(info.fullSetupUrl);
      expect(await page.getByRole('button', { name: 'Update' }).count()).toBe(0);
      // Enter starts nothing either.
      await page.keyboard.press('Enter');
      await new Promise((r) => setTimeout(r, 1000));
      expect(await page.locator('main').getAttribute('data-phase')).toBe('options');
      await page.locator('.footer').getByRole('button', { name: 'Close' }).click();
      expect(await exitCode(run.exited)).toBe(0);
    } finally {
      run.dispose();
    }
    expect(JSON.parse(readFileSync(join(folder, 'install.json'), 'utf8')).version).toBe(info.from);
  });

  // Catches a refused run that the window hides, or that ends the program with another code than 5.
  it('with nothing installed, shows the run\'s refusal and ends with 5', async () => {
    const log = freshLog('window-refused.log');
    const run = await startWindowRun(UPDATE, [log.option, `/D=${FOLDER}`]);
    try {
      const page = await open(run.url);
      await phase(page, 'options');
      expect(await heading(page)).toBe(`Update QORA ${info.from} to ${info.to}`);
      expect(await lead(page)).toBe(`This update applies to an installation of version ${info.from}. Your settings and data are kept.`);
      await mainButton(page).click();
      await phase(page, 'error', 60_000);
      const shown = await page.locator('.error-text').innerText();
      expect(shown).toBe(refusedText('no installation of QORA was found in the folder'));
      await page.locator('.footer').getByRole('button', { name: 'Close' }).click();
      expect(await exitCode(run.exited)).toBe(5);
    } finally {
      run.dispose();
    }
    expect(existsSync(folder)).toBe(false);
    const [setup] = processesOf(readLog(log.path), 'setup');
    expect(setup.filter((r) => r.event === 'updateRefused')).toMatchObject([{ reason: 'notInstalled' }]);
    expect(setup.at(-1)).toMatchObject({ event: 'exit', code: 5 });
  });
});
