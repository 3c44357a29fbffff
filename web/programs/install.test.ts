// The window does the work: setup.exe and the installed uninstall.exe under Wine, driven in
// headless chromium by the texts and roles a user sees.
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../e2e/harness.mjs';
import {
  ROOT, SETUP, UNINSTALL_KEY, endProgram, exitCode, installed, openWindow, phase, prefixPath, processesOf, readLog,
  regValue, registerRuntime, removeRuntime, stagesOf, startProgram, startWindowRun, windowsPath, wine,
} from './harness.mjs';

const FOLDER = 'C:\\QORA window runs\\Velmora';
const folder = prefixPath(FOLDER);
const PRODUCT_KEY = 'HKCU\\Software\\Nordvale\\Velmora';
const user = prefixPath(`C:\\users\\${process.env.USER ?? 'root'}`);
const SHORTCUTS = {
  desktop: join(user, 'Desktop/QORA.lnk'),
  startMenu: join(user, 'AppData/Roaming/Microsoft/Windows/Start Menu/Programs/QORA.lnk'),
  startup: join(user, 'AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/QORA.lnk'),
};
/** Whether the path exists with its components matched case-insensitively, as Windows sees it. */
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
// The stand-in application, copied under another name to hold a file open from outside the folder.
const HOLDER = join(ROOT, 'target/build/win/tools/standin-app/QORA.exe');
const HOLDER_FOLDER = join(ROOT, 'target/window-runs');

/** Holds `windowsFile` open without sharing until `release` has ended the holder. */
async function holdFile(windowsFile: string) {
  mkdirSync(HOLDER_FOLDER, { recursive: true });
  copyFileSync(HOLDER, join(HOLDER_FOLDER, 'qora-holder.exe'));
  const holder = startProgram(join(HOLDER_FOLDER, 'qora-holder.exe'), ['--no-window', '--ignore-quit', '--hold', windowsFile]);
  await new Promise((r) => setTimeout(r, 3000));
  return {
    release: async () => {
      endProgram('qora-holder.exe');
      await exitCode(holder, 10_000);
      rmSync(HOLDER_FOLDER, { recursive: true, force: true });
    },
  };
}

// Run logs of the window runs, in a folder whose name holds a blank.
const LOGS = join(ROOT, 'target/window run logs');
/** A fresh log file for one test and its "/LOG=" switch. */
function freshLog(name: string) {
  mkdirSync(LOGS, { recursive: true });
  const path = join(LOGS, name);
  rmSync(path, { force: true });
  return { path, option: `/LOG=${windowsPath(path)}` };
}
const INSTALL_STAGES = ['closingApp', 'preparing', 'copying', 'registering', 'shortcuts', 'finishing'];

let browser: Browser;

beforeAll(async () => {
  expect(installed(), 'the prefix must start without an installation').toBe(false);
  registerRuntime();
  browser = await launchChromium();
});

afterEach(() => {
  // A test that failed half-way must not leave its program holding the single-instance guard.
  endProgram('setup.exe');
  endProgram('uninstall.exe');
  endProgram('QORA.exe');
  endProgram('qora-holder.exe');
  if (installed()) wine([`${FOLDER}\\uninstall.exe`, '/S']);
});

afterAll(async () => {
  await browser?.close();
  removeRuntime();
});

const open = (url: string): Promise<Page> => openWindow(browser, url);
const heading = (page: Page) => page.locator('main h1').innerText();
const mainButton = (page: Page) => page.locator('.footer .btn.large');
const switchRow = (page: Page, text: string) => page.locator('.switch-row', { hasText: text });
const isOn = (page: Page, text: string) =>
  switchRow(page, text).getByRole('switch').first().getAttribute('aria-checked').then((v) => v === 'true');
/** Sets a switch of the options screen to `on`. */
async function setSwitch(page: Page, text: string, on: boolean) {
  if ((await isOn(page, text)) !== on) await switchRow(page, text).click();
  expect(await isOn(page, text)).toBe(on);
}
/** Turns the store-page offer off: the test machine has no browser for it. */
async function noExtension(page: Page) {
  const toggle = page.getByRole('button', { name: 'Browser extension' });
  if ((await toggle.getAttribute('aria-pressed')) === 'true') await toggle.click();
  expect(await toggle.getAttribute('aria-pressed')).toBe('false');
}

/** Starts setup.exe into the test folder and opens its window on the options screen. */
async function setupWindow(args: string[] = []) {
  // "/D=" takes the rest of the command line, so it comes last.
  const run = await startWindowRun(SETUP, [...args, `/D=${FOLDER}`]);
  const page = await open(run.url);
  return { run, page };
}

describe('installing from the window', () => {
  // Catches a window install that reports no progress, leaves a different installation than the
  // silent road, forgets the start-up choice "Minimized", or does not end with 0 on "Finish".
  it('installs with both shortcuts and start-up minimized, showing progress, and "Finish" ends with 0', async () => {
    const { run, page } = await setupWindow();
    try {
      await phase(page, 'options');
      expect(await heading(page)).toBe('Install QORA');
      await setSwitch(page, 'Desktop shortcut', true);
      await setSwitch(page, 'Start menu', true);
      await setSwitch(page, 'Start with Windows', true);
      await setSwitch(page, 'Open when finished', false);
      await noExtension(page);
      // The percent shown over the run, sampled as it changes.
      await page.evaluate(() => {
        const seen: string[] = [];
        (window as unknown as { seen: string[] }).seen = seen;
        (window as unknown as { details: string[] }).details = [];
        new MutationObserver(() => {
          const p = document.querySelector('.percent')?.textContent;
          const d = document.querySelector('.detail-line')?.textContent;
          if (p && seen[seen.length - 1] !== p) seen.push(p);
          if (d?.trim()) (window as unknown as { details: string[] }).details.push(d);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await mainButton(page).click();
      await phase(page, 'done');
      const seen = await page.evaluate(() => (window as unknown as { seen: string[] }).seen);
      const numbers = seen.map((p) => parseInt(p, 10));
      expect(numbers.length).toBeGreaterThan(2);
      expect(numbers).toEqual([...numbers].sort((a, b) => a - b));
      // A file being written shows with its name: "ludusavi\\ludusavi.exe  ·  1.0 MB of 65.9 MB".
      const details = await page.evaluate(() => (window as unknown as { details: string[] }).details);
      expect(details.some((d) => /^\S+\.\w+  ·  [\d.]+ [KMG]?B of [\d.]+ [KMG]?B$/.test(d)), details.join('\n')).toBe(true);
      const closed = new Promise<void>((r) => page.once('close', () => r()));
      await page.getByRole('button', { name: 'Finish' }).click();
      await closed;
      expect(await exitCode(run.exited)).toBe(0);
    } finally {
      run.dispose();
    }
    for (const file of ['QORA.exe', 'uninstall.exe', 'install.json']) expect(existsSync(join(folder, file)), file).toBe(true);
    expect(JSON.parse(readFileSync(join(folder, 'install.json'), 'utf8')).version).toBe('9.1.0');
    expect(regValue(UNINSTALL_KEY, 'DisplayVersion')).toBe('9.1.0');
    expect(regValue(UNINSTALL_KEY, 'InstallLocation')).toBe(FOLDER);
    for (const [kind, path] of Object.entries(SHORTCUTS)) expect(existsAnyCase(path), kind).toBe(true);
    expect(regValue(PRODUCT_KEY, 'StartMinimized')).toBe('0x1');
  });

  // Catches "Open when finished" that does not start the installed application, or a program that
  // stays open after it.
  it('"Open when finished" starts the application and the program ends', async () => {
    const { run, page } = await setupWindow();
    try {
      await phase(page, 'options');
      await setSwitch(page, 'Open when finished', true);
      await noExtension(page);
      await mainButton(page).click();
      expect(await exitCode(run.exited, 120_000)).toBe(0);
    } finally {
      run.dispose();
    }
    // Ending it finds it: the application runs.
    expect(endProgram('QORA.exe').status).toBe(0);
  });

  // Catches an update screen that does not read both versions from the machine.
  it('over an older installation, shows the update texts with both versions', async () => {
    expect(wine([SETUP, '/S', `/D=${FOLDER}`]).status).toBe(0);
    expect(wine(['reg', 'add', UNINSTALL_KEY, '/v', 'DisplayVersion', '/d', '9.0.2', '/f']).status).toBe(0);
    const { run, page } = await setupWindow();
    try {
      await phase(page, 'options');
      expect(await heading(page)).toBe('Update to 9.1.0');
      expect(await page.locator('main .lead').innerText()).toBe('Version 9.0.2 is installed. Your settings and data are kept.');
      await page.locator('.footer').getByRole('button', { name: 'Cancel' }).click();
      expect(await exitCode(run.exited)).toBe(0);
    } finally {
      run.dispose();
    }
  });

  // Catches a running application that the page does not ask about, or that "Close it and
  // continue" leaves running so that the install fails.
  // The run goes into "/LOG=" as a silent run's does: the application closed, every stage, the
  // files placed, the registration and the exit code.
  it('asks about the running application, and "Close it and continue" closes it and installs', async () => {
    expect(wine([SETUP, '/S', `/D=${FOLDER}`]).status).toBe(0);
    const app = startProgram(`${FOLDER}\\QORA.exe`);
    await new Promise((r) => setTimeout(r, 3000));
    const log = freshLog('close-and-install.log');
    const { run, page } = await setupWindow([log.option]);
    try {
      await phase(page, 'options');
      await setSwitch(page, 'Open when finished', false);
      await mainButton(page).click();
      const dialog = page.getByRole('alertdialog');
      await dialog.waitFor();
      expect(await dialog.innerText()).toContain('QORA.exe');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await phase(page, 'options');
      await mainButton(page).click();
      await dialog.getByRole('button', { name: 'Close it and continue' }).click();
      await phase(page, 'done');
      expect(await exitCode(app, 30_000)).toBe(0);
      await page.getByRole('button', { name: 'Finish' }).click();
      expect(await exitCode(run.exited)).toBe(0);
    } finally {
      run.dispose();
    }
    const [setup, ...others] = processesOf(readLog(log.path), 'setup');
    expect(others).toEqual([]);
    const named = (event: string) => setup.filter((r) => r.event === event);
    expect(named('folder')).toMatchObject([{ path: FOLDER, why: 'switch' }]);
    expect(named('appsClosed')).toMatchObject([{ names: ['QORA.exe'], terminated: false, closed: true }]);
    expect(stagesOf(setup)).toEqual({ entered: INSTALL_STAGES, left: INSTALL_STAGES });
    expect(named('files')).toHaveLength(1);
    expect(named('files')[0].placed).toBe(JSON.parse(readFileSync(join(folder, 'install.json'), 'utf8')).files.length);
    expect(named('registered')).toMatchObject([{ key: UNINSTALL_KEY, version: '9.1.0' }]);
    expect(named('failure')).toEqual([]);
    expect(setup.at(-1)).toMatchObject({ event: 'exit', code: 0 });
  });

  // Catches a drive root that the window accepts, or any file written for a refused folder.
  it('shows "C:\\" refused under the location box and writes nothing', async () => {
    const run = await startWindowRun(SETUP, ['/D=C:\\']);
    try {
      const page = await open(run.url);
      await phase(page, 'options');
      await noExtension(page);
      await mainButton(page).click();
      const error = page.locator('.field-error');
      await error.waitFor();
      expect(await error.innerText()).toBe('Choose a full folder path, not a drive root.');
      expect(await page.locator('main').getAttribute('data-phase')).toBe('options');
      expect(existsSync(prefixPath('C:\\QORA.exe'))).toBe(false);
      expect(installed()).toBe(false);
      await page.locator('.footer').getByRole('button', { name: 'Cancel' }).click();
      expect(await exitCode(run.exited)).toBe(0);
    } finally {
      run.dispose();
    }
  });

  // Catches a failed run that damages the earlier installation, shows no reason, or cannot be
  // tried again once the cause is gone.
  it('a file held open fails the run with its reason, keeps the installation, and "Try again" succeeds', async () => {
    expect(wine([SETUP, '/S', `/D=${FOLDER}`]).status).toBe(0);
    const before = readFileSync(join(folder, 'install.json'));
    const held = await holdFile(`${FOLDER}\\ludusavi\\ludusavi.exe`);
    const log = freshLog('held-file.log');
    const { run, page } = await setupWindow([log.option]);
    let shown = '';
    try {
      await phase(page, 'options');
      await setSwitch(page, 'Open when finished', false);
      await mainButton(page).click();
      await phase(page, 'error', 120_000);
      expect(await heading(page)).toBe('Setup could not finish');
      shown = await page.locator('.error-text').innerText();
      expect(shown).toMatch(/ludusavi/);
      expect(readFileSync(join(folder, 'install.json'))).toEqual(before);
      expect(existsSync(join(folder, 'QORA.exe'))).toBe(true);
      await held.release();
      await page.getByRole('button', { name: 'Try again' }).click();
      await phase(page, 'done', 120_000);
      await page.getByRole('button', { name: 'Finish' }).click();
      expect(await exitCode(run.exited)).toBe(0);
    } finally {
      run.dispose();
      await held.release();
    }
    // The log holds the failure with the text the window showed, then the second run, then 0.
    const [setup] = processesOf(readLog(log.path), 'setup');
    const events = setup.map((r) => r.event);
    expect(setup.filter((r) => r.event === 'failure')).toMatchObject([{ text: shown }]);
    expect(events.filter((e) => e === 'folder')).toHaveLength(2);
    expect(events.indexOf('failure')).toBeLessThan(events.lastIndexOf('folder'));
    expect(events.filter((e) => e === 'registered')).toHaveLength(1);
    expect(setup.at(-1)).toMatchObject({ event: 'exit', code: 0 });
  });

  // Catches a passive run that waits for the user, does not open the application, or stays open.
  it('a passive run starts by itself, opens the application and ends with 0', async () => {
    const run = await startWindowRun(SETUP, ['/P', `/D=${FOLDER}`]);
    try {
      await open(run.url);
      expect(await exitCode(run.exited, 120_000)).toBe(0);
    } finally {
      run.dispose();
    }
    expect(installed()).toBe(true);
    expect(endProgram('QORA.exe').status).toBe(0);
  });

  // Catches a passive run whose install failed ending with 0: whoever started it reads the code.
  it('a passive run whose install fails ends with 1 once its window closes', async () => {
    expect(wine([SETUP, '/S', `/D=${FOLDER}`]).status).toBe(0);
    const held = await holdFile(`${FOLDER}\\install.json`);
    const run = await startWindowRun(SETUP, ['/P', `/D=${FOLDER}`]);
    try {
      const page = await open(run.url);
      await phase(page, 'error', 120_000);
      await page.locator('.footer').getByRole('button', { name: 'Close' }).click();
      expect(await exitCode(run.exited)).toBe(1);
    } finally {
      run.dispose();
      await held.release();
    }
  });
});

describe('closing the window during a run', () => {
  const APP_PATHS = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe';
  const scratch = join(ROOT, 'target/window-reopen');
  const log = join(scratch, 'browser.log');
  /** The page addresses the stand-in browser was started with, one per start. */
  const starts = () =>
    existsSync(log)
      ? readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => l.split('\t').find((a) => a.startsWith('--app='))!.slice(6))
      : [];
  async function nthStart(n: number, limitMs = 60_000) {
    const until = Date.now() + limitMs;
    while (starts().length < n && Date.now() < until) await new Promise((r) => setTimeout(r, 200));
    return starts()[n - 1];
  }

  afterEach(() => {
    wine(['reg', 'delete', APP_PATHS, '/f']);
    endProgram('msedge.exe');
    rmSync(scratch, { recursive: true, force: true });
  });

  // Catches a window closed during a run that ends the program mid-run, loses the run (the window
  // does not come back, or comes back without the user's choices), or lets the program end before
  // the run has.
  it('goes on with the run and opens the window again on it, and the program ends only after the run', async () => {
    expect(wine([SETUP, '/S', `/D=${FOLDER}`]).status).toBe(0);
    mkdirSync(scratch, { recursive: true });
    const browserImage = join(scratch, 'msedge.exe');
    copyFileSync(join(ROOT, 'target/build/win/test-programs/qora-browser-standin.exe'), browserImage);
    expect(wine(['reg', 'add', APP_PATHS, '/ve', '/d', windowsPath(browserImage), '/f']).status).toBe(0);
    // An application that neither quits nor closes keeps the run in its closing step for the
    // 20 seconds that "/UPDATE" grants it.
    const app = startProgram(`${FOLDER}\\QORA.exe`, ['--ignore-quit', '--ignore-close']);
    await new Promise((r) => setTimeout(r, 3000));
    const env = { QORA_STANDIN_BROWSER_LOG: windowsPath(log), QORA_SETUP_URL_FILE: '' };
    const child = startProgram(SETUP, ['/UPDATE', `/D=${FOLDER}`], env);
    let ended = false;
    void child.then(() => (ended = true));

    const first = await open(await nthStart(1));
    await phase(first, 'options');
    await setSwitch(first, 'Desktop shortcut', false);
    await setSwitch(first, 'Open when finished', false);
    await mainButton(first).click();
    await first.getByRole('alertdialog').getByRole('button', { name: 'Close it and continue' }).click();
    await phase(first, 'working');
    await first.close();

    const second = await open(await nthStart(2));
    await phase(second, 'working');
    expect(ended, 'the program ends only after the run').toBe(false);
    // The user's choices came back with the run: with "Open when finished" off, the done screen
    // waits for "Finish" instead of starting the application and closing.
    await phase(second, 'done', 120_000);
    await second.getByRole('button', { name: 'Finish' }).click();
    expect(await exitCode(child)).toBe(0);
    await exitCode(app, 10_000);
  });
});

describe('uninstalling from the window', () => {
  // Catches an uninstall that leaves files, entry or shortcuts, removes the data against the
  // user's choice (or keeps them against it), or leaves the installed copy's folder behind.
  it.each([
    { removeData: false, dataStays: true },
    { removeData: true, dataStays: false },
  ])('removes the installation with "Also remove my settings and data" $removeData', async ({ removeData, dataStays }) => {
    expect(wine([SETUP, '/S', `/D=${FOLDER}`]).status).toBe(0);
    const data = join(user, 'AppData/Roaming/Nordvale/Velmora');
    mkdirSync(data, { recursive: true });
    writeFileSync(join(data, 'settings.json'), '{}');
    const log = freshLog(`uninstall-${removeData}.log`);
    const run = await startWindowRun(`${FOLDER}\\uninstall.exe`, [log.option]);
    try {
      const page = await open(run.url);
      await phase(page, 'options');
      await setSwitch(page, 'Also remove my settings and data', removeData);
      await mainButton(page).click();
      await phase(page, 'done', 120_000);
      await page.getByRole('button', { name: 'Finish' }).click();
      expect(await exitCode(run.exited, 120_000)).toBe(0);
    } finally {
      run.dispose();
    }
    // The relaunched copy removes the installed copy's folder after it has ended.
    for (let i = 0; i < 100 && existsSync(join(folder, 'uninstall.exe')); i++) await new Promise((r) => setTimeout(r, 200));
    expect(existsSync(join(folder, 'QORA.exe'))).toBe(false);
    expect(existsSync(join(folder, 'uninstall.exe'))).toBe(false);
    expect(installed()).toBe(false);
    for (const [kind, path] of Object.entries(SHORTCUTS)) expect(existsAnyCase(path), kind).toBe(false);
    expect(existsSync(join(data, 'settings.json'))).toBe(dataStays);
    rmSync(data, { recursive: true, force: true });
    // Both processes append to the one log; the relaunched copy's window run logs its stages.
    const [installedCopy, relaunched, ...others] = processesOf(readLog(log.path), 'uninstall');
    expect(others).toEqual([]);
    expect(installedCopy.filter((r) => r.event === 'relaunched')).toHaveLength(1);
    expect(installedCopy.at(-1)).toMatchObject({ event: 'exit', code: 0 });
    const stages = ['closingApp', 'preparing', 'shortcuts', 'removingFiles', 'registering',
      ...(removeData ? ['removingData'] : []), 'finishing'];
    expect(stagesOf(relaunched)).toEqual({ entered: stages, left: stages });
    expect(relaunched.filter((r) => r.event === 'files')).toHaveLength(1);
    expect(relaunched.filter((r) => r.event === 'failure')).toEqual([]);
    expect(relaunched.at(-1)).toMatchObject({ event: 'exit', code: 0 });
  });
});
