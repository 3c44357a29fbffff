// Accessibility of the real programs' windows: setup.exe and uninstall.exe under Wine, their pages
// in headless chromium. On every real screen: axe-core with the WCAG 2.1 A and AA rules (0
// violations; undecided contrasts measured against the drawn backdrop), then forced colours and
// the 360 x 240 view (200 %) on that page, the accessibility tree, the live regions and the focus.
// One program run per group of screens keeps the runs short.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../e2e/harness.mjs';
import { auditScreen, expectUsable, focusInfo, liveTexts, recordLiveRegions } from '../e2e/a11y.mjs';
import {
  ROOT, SETUP, endProgram, exitCode, installed, openWindow, phase, prefixPath, registerRuntime, removeRuntime,
  startProgram, startWindowRun, windowsPath, wine,
} from './harness.mjs';

const FOLDER = 'C:\\QORA a11y runs\\Velmora';
const folder = prefixPath(FOLDER);
const MAIN = '.footer .btn.large';

let browser: Browser;

beforeAll(async () => {
  expect(installed(), 'the prefix must start without an installation').toBe(false);
  registerRuntime();
  browser = await launchChromium({ scrollbars: true });
});

afterEach(() => {
  endProgram('setup.exe');
  endProgram('uninstall.exe');
  endProgram('QORA.exe');
  if (installed()) wine([`${FOLDER}\\uninstall.exe`, '/S']);
  rmSync(folder, { recursive: true, force: true });
});

afterAll(async () => {
  await browser?.close();
  removeRuntime();
});

async function window(args: string[], program = SETUP) {
  const run = await startWindowRun(program, args);
  const page = await openWindow(browser, run.url);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  return { run, page };
}
const heading = (page: Page) => focusInfo(page);

describe('setup.exe', () => {
  // Catches an options screen or a folder error that fails a WCAG rule, loses a switch state in
  // forced colours or hides "Install" at 200 %.
  it('options and folder error', async () => {
    const { run, page } = await window(['/D=C:\\']);
    try {
      await phase(page, 'options');
      expect(await heading(page)).toMatchObject({ heading: true, text: 'Install QORA' });
      expect(await page.locator('main').ariaSnapshot()).toContain('- switch "Desktop shortcut" [checked]');
      expectUsable('options', await auditScreen(page, { mainButton: MAIN }));
      await page.locator(MAIN).click();
      await page.getByRole('alert').waitFor();
      expect(await page.getByRole('alert').innerText()).toBe('Choose a full folder path, not a drive root.');
      expectUsable('folder error', await auditScreen(page, { mainButton: MAIN }));
      await page.locator('.footer').getByRole('button', { name: 'Cancel' }).click();
      expect(await exitCode(run.exited)).toBe(0);
    } finally {
      run.dispose();
    }
  });

  // Catches the running dialog, the working screen or the done screen failing a rule or a
  // forced-colours state, focus left behind on a screen change, or a result that no live region
  // reads. The application ignores the request to quit, which holds the run in its closing step
  // (20 seconds with "/UPDATE") while the working screen is checked.
  it('running dialog, working, done; keyboard only', async () => {
    expect(wine([SETUP, '/S', `/D=${FOLDER}`]).status).toBe(0);
    const app = startProgram(`${FOLDER}\\QORA.exe`, ['--ignore-quit', '--ignore-close']);
    await new Promise((r) => setTimeout(r, 3000));
    const { run, page } = await window(['/UPDATE', `/D=${FOLDER}`]);
    try {
      await phase(page, 'options');
      // Keyboard only: "Open when finished" off, then Install.
      await page.getByRole('switch', { name: 'Open when finished' }).focus();
      await page.keyboard.press('Space');
      await page.locator(MAIN).focus();
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('alertdialog', { name: 'QORA is running' });
      await dialog.waitFor();
      expectUsable('running dialog', await auditScreen(page, { mainButton: '.dialog .btn.primary' }));
      await recordLiveRegions(page);
      await page.keyboard.press('Enter'); // on "Close it and continue", where the audit's Tab left the focus
      await phase(page, 'working');
      expect(await heading(page)).toMatchObject({ heading: true, text: 'Reinstalling…' });
      expectUsable('working', await auditScreen(page), { main: false });
      await phase(page, 'done', 120_000);
      expect(await heading(page)).toMatchObject({ heading: true, text: 'Reinstalled' });
      expectUsable('done', await auditScreen(page, { mainButton: MAIN }));
      expect((await liveTexts(page)).announced).toContain(`Reinstalled. QORA 9.1.0 is ready in ${FOLDER}`);
      await page.keyboard.press('Enter'); // on "Finish"
      expect(await exitCode(run.exited)).toBe(0);
    } finally {
      run.dispose();
      endProgram('QORA.exe');
      await exitCode(app, 10_000);
    }
  });

  // Catches an error screen that fails a rule, or whose reason is not read out or not reachable by
  // keyboard. A folder in place of the temporary file of QORA.exe fails the run.
  it('error', async () => {
    mkdirSync(join(folder, 'QORA.exe.qora-new'), { recursive: true });
    const { run, page } = await window([`/D=${FOLDER}`]);
    try {
      await phase(page, 'options');
      await recordLiveRegions(page);
      await page.getByRole('switch', { name: 'Open when finished' }).click();
      const ext = page.getByRole('button', { name: 'Browser extension' });
      if ((await ext.getAttribute('aria-pressed')) === 'true') await ext.click();
      await page.locator(MAIN).click();
      await phase(page, 'error', 120_000);
      expect(await heading(page)).toMatchObject({ heading: true, text: 'Setup could not finish' });
      const reason = await page.getByRole('region', { name: 'Error details' }).innerText();
      expect(reason).toMatch(/QORA\.exe/);
      expect((await liveTexts(page)).announced).toContain(`Setup could not finish. ${reason}`);
      expectUsable('error', await auditScreen(page, { mainButton: MAIN }));
      await page.locator('.footer').getByRole('button', { name: 'Close' }).click();
      // A window closed after a failed install reports the failure.
      expect(await exitCode(run.exited)).toBe(1);
    } finally {
      run.dispose();
    }
  });
});

describe('uninstall.exe', () => {
  // Catches uninstall screens that fail a rule, a hint its switch does not describe, or focus and
  // announcements that do not follow the screens. The application ignores the request to quit,
  // which holds the run in its closing step while the working screen is checked.
  it('options, working and done, keyboard only', async () => {
    expect(wine([SETUP, '/S', `/D=${FOLDER}`]).status).toBe(0);
    const app = startProgram(`${FOLDER}\\QORA.exe`, ['--ignore-quit', '--ignore-close']);
    await new Promise((r) => setTimeout(r, 3000));
    const { run, page } = await window([], `${FOLDER}\\uninstall.exe`);
    try {
      await phase(page, 'options');
      await page.locator('.open-notice').waitFor();
      expect(await heading(page)).toMatchObject({ heading: true, text: 'Uninstall QORA?' });
      const sw = page.getByRole('switch', { name: 'Also remove my settings and data' });
      const hint = await sw.evaluate((el) => document.getElementById(el.getAttribute('aria-describedby') ?? '')?.textContent);
      expect(hint).toBe('Settings, sign-in, Game Saves setup and restore safety copies, caches. Your Game Saves backups are always kept.');
      expectUsable('uninstall options', await auditScreen(page, { mainButton: MAIN }));
      await recordLiveRegions(page);
      await page.keyboard.press('Enter'); // on "Uninstall", where the audit's Tab left the focus
      await phase(page, 'working');
      expect(await heading(page)).toMatchObject({ heading: true, text: 'Uninstalling…' });
      expectUsable('uninstall working', await auditScreen(page), { main: false });
      await phase(page, 'done', 120_000);
      expect(await heading(page)).toMatchObject({ heading: true, text: 'QORA was removed' });
      expect((await liveTexts(page)).announced).toContain('QORA was removed. Your settings are kept, in case you come back.');
      expectUsable('uninstall done', await auditScreen(page, { mainButton: MAIN }));
      await page.keyboard.press('Enter');
      expect(await exitCode(run.exited, 120_000)).toBe(0);
    } finally {
      run.dispose();
      await exitCode(app, 10_000);
    }
    for (let i = 0; i < 100 && existsSync(join(folder, 'uninstall.exe')); i++) await new Promise((r) => setTimeout(r, 200));
    expect(installed()).toBe(false);
  });
});

describe('in the default browser', () => {
  const HANDLER = 'HKLM\\Software\\Classes\\http\\shell\\open\\command';
  const STANDIN = windowsPath(join(ROOT, 'target/build/win/test-programs/qora-browser-standin.exe'));

  // Catches the tab's closing notice failing a rule, keeping the focus off its heading or never
  // being announced. No app-window browser is found, so setup.exe opens its address with the
  // machine's http handler (the stand-in, which logs the address and ends at once, as a browser's
  // launcher does); headless chromium then opens that address as the tab.
  it("the tab's closing notice", async () => {
    const saved = wine(['reg', 'query', HANDLER, '/ve']).out.match(/REG_[A-Z_]+\s+(.*\S)/)?.[1] ?? null;
    const scratch = mkdtempSync(join(tmpdir(), 'qora-tab-'));
    const log = join(scratch, 'browser.log');
    expect(wine(['reg', 'add', HANDLER, '/ve', '/d', `${STANDIN} %1`, '/f']).status).toBe(0);
    const exited = startProgram(SETUP, [], {
      QORA_STANDIN_BROWSER_LOG: windowsPath(log), QORA_STANDIN_BROWSER_EXIT: '1', QORA_SETUP_URL_FILE: '', QORA_SETUP_BROWSER: '',
    });
    try {
      let url = '';
      for (let i = 0; i < 300 && !url; i++) {
        await new Promise((r) => setTimeout(r, 100));
        const line = existsSync(log) ? readFileSync(log, 'utf8').split('\n')[0] : '';
        url = line.split('\t').at(-1)?.match(/^http:\/\/127\.0\.0\.1:\d+\/\S+$/)?.[0] ?? '';
      }
      expect(url, 'the default browser was not started with the address').not.toBe('');
      // A tab that the page cannot close, as one that the shell opened usually is: the notice stays.
      const page = await browser.newPage({ viewport: { width: 720, height: 480 }, reducedMotion: 'reduce' });
      await page.goto(url);
      await phase(page, 'options');
      expect(await page.getByRole('button', { name: 'Minimize', exact: true }).count()).toBe(0);
      await recordLiveRegions(page);
      await page.getByRole('button', { name: 'Close', exact: true }).click();
      await phase(page, 'ended');
      expect(await heading(page)).toMatchObject({ heading: true, text: 'Setup has ended' });
      expect((await liveTexts(page)).announced).toContain('Setup has ended. You can close this browser tab now.');
      expectUsable('tab closing notice', await auditScreen(page), { main: false });
      expect(await exitCode(exited)).toBe(0);
      await page.close();
    } finally {
      if (saved) wine(['reg', 'add', HANDLER, '/ve', '/d', saved, '/f']);
      else wine(['reg', 'delete', 'HKLM\\Software\\Classes\\http\\shell\\open', '/f']);
      rmSync(scratch, { recursive: true, force: true });
    }
  });
});
