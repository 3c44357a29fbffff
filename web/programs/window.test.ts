// The real programs' window road: setup.exe and uninstall.exe under Wine write their page address
// to QORA_SETUP_URL_FILE, and headless chromium opens it as the window.
import { createServer, type Server } from 'node:http';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../e2e/harness.mjs';
import {
  SETUP, exitCode, installed, openWindow, phase, registerRuntime, removeRuntime, startWindowRun, wine,
} from './harness.mjs';

// Installs go to a folder of their own, so that the window's report of the registered folder is
// told apart from the default one.
const FOLDER = 'C:\\QORA window test\\Velmora';

let browser: Browser;

beforeAll(async () => {
  expect(installed(), 'the prefix must start without an installation').toBe(false);
  registerRuntime();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  if (installed()) wine([`${FOLDER}\\uninstall.exe`, '/S']);
  removeRuntime();
});

const open = (url: string): Promise<Page> => openWindow(browser, url);

describe('setup.exe in its window', () => {
  // Catches a window that shows a made-up state instead of the machine's, or a "Cancel" that
  // leaves the program running or ends it with a failure code.
  it('shows a fresh machine, and "Cancel" ends the program with 0', async () => {
    const run = await startWindowRun(SETUP);
    try {
      const page = await open(run.url);
      await phase(page, 'options');
      expect(await page.title()).toBe('QORA Setup');
      expect(await page.locator('main h1').innerText()).toBe('Install QORA');
      expect(await page.locator('.options-body').innerText()).toContain('\\AppData\\Local\\Nordvale\\Velmora');
      // The page closes its window on the host's notice; the program may end before the browser
      // has reported that, so the close is awaited rather than looked at once.
      const closed = page.waitForEvent('close', { timeout: 10_000 });
      await page.locator('.footer').getByRole('button', { name: 'Cancel' }).click();
      expect(await exitCode(run.exited)).toBe(0);
      await closed;
    } finally {
      run.dispose();
    }
  });

  // Catches a report that misses an installation made by the silent road, or shows the default
  // folder instead of the registered one.
  it('after a silent install, offers "Reinstall version 9.1.0" in the registered folder', async () => {
    expect(wine([SETUP, '/S', `/D=${FOLDER}`]).status).toBe(0);
    const run = await startWindowRun(SETUP);
    try {
      const page = await open(run.url);
      await phase(page, 'options');
      expect(await page.locator('main h1').innerText()).toBe('Reinstall version 9.1.0');
      expect(await page.locator('.options-body').innerText()).toContain(FOLDER);
      await page.locator('.footer').getByRole('button', { name: 'Cancel' }).click();
      expect(await exitCode(run.exited)).toBe(0);
    } finally {
      run.dispose();
    }
  });

  // Catches a bridge that another local web page can drive: a page served from another loopback
  // origin, knowing the full address, must not get a socket, and the real page still must.
  it('refuses the bridge to a page of another loopback origin', async () => {
    const run = await startWindowRun(SETUP);
    let foreign: Server | undefined;
    try {
      const bridge = run.url.replace(/^http:/, 'ws:').replace(/installer\.html$/, 'bridge');
      foreign = createServer((_req, res) => {
        res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>other</title>');
      });
      await new Promise<void>((r) => foreign!.listen(0, '127.0.0.1', r));
      const address = foreign.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      const other = await browser.newPage();
      await other.goto(`http://127.0.0.1:${port}/`);
      const outcome = await other.evaluate(
        (url) =>
          new Promise<string>((resolve) => {
            const socket = new WebSocket(url);
            socket.onopen = () => resolve('open');
            socket.onerror = () => resolve('refused');
            setTimeout(() => resolve('no answer'), 10_000);
          }),
        bridge,
      );
      expect(outcome).toBe('refused');
      await other.close();

      const page = await open(run.url);
      await phase(page, 'options');
      await page.locator('.footer').getByRole('button', { name: 'Cancel' }).click();
      expect(await exitCode(run.exited)).toBe(0);
    } finally {
      foreign?.close();
      run.dispose();
    }
  });
});

describe('uninstall.exe in its window', () => {
  // Catches an uninstaller whose relaunched copy cannot open the window, opens the install screen,
  // or whose "Cancel" is not reported back through the installed copy as 0; the application stays.
  it('opens the uninstall screen through its relaunched copy, and "Cancel" keeps the installation', async () => {
    if (!installed()) expect(wine([SETUP, '/S', `/D=${FOLDER}`]).status).toBe(0);
    const run = await startWindowRun(`${FOLDER}\\uninstall.exe`);
    try {
      const page = await open(run.url);
      await phase(page, 'options');
      expect(await page.title()).toBe('Uninstall QORA');
      expect(await page.locator('main h1').innerText()).toBe('Uninstall QORA?');
      await page.locator('.footer').getByRole('button', { name: 'Cancel' }).click();
      expect(await exitCode(run.exited, 90_000)).toBe(0);
      expect(installed()).toBe(true);
    } finally {
      run.dispose();
    }
  });
});
