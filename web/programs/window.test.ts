// The real programs' window road: setup.exe and uninstall.exe under Wine write their page address
// to QORA_SETUP_URL_FILE, and headless chromium opens it as the window.
import { createServer, type Server } from 'node:http';
import { connect, type Socket } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../e2e/harness.mjs';
import {
  SETUP, endProgram, exitCode, installed, openWindow, phase, registerRuntime, removeRuntime, startWindowRun, wine,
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
      const bridge = bridgeOf(run.url);
      const other = await browser.newPage();
      const served = await foreignServer('<!doctype html><title>other</title>');
      foreign = served.server;
      await other.goto(`${served.origin}/`);
      expect(await tryBridge(other, bridge)).toBe('refused');
      await other.close();

      await opensAndCancels(run);
    } finally {
      foreign?.close();
      run.dispose();
    }
  });
});

/** A page server of another program on another loopback port, serving `html` at every path. */
async function foreignServer(html: string): Promise<{ server: Server; origin: string }> {
  const server = createServer((_req, res) => res.writeHead(200, { 'content-type': 'text/html' }).end(html));
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  return { server, origin: `http://127.0.0.1:${port}` };
}

/** What a page gets when it opens the bridge at `url`: 'open', 'refused' or 'no answer'. */
function tryBridge(page: Page, url: string): Promise<string> {
  return page.evaluate(
    (u) =>
      new Promise<string>((resolve) => {
        const socket = new WebSocket(u);
        socket.onopen = () => resolve('open');
        socket.onerror = () => resolve('refused');
        setTimeout(() => resolve('no answer'), 10_000);
      }),
    url,
  );
}

const bridgeOf = (url: string): string => url.replace(/^http:/, 'ws:').replace(/installer\.html.*$/, 'bridge');

/** The real window opens at the run's address, and "Cancel" ends the setup with 0. */
async function opensAndCancels(run: { url: string; exited: Promise<unknown> }): Promise<void> {
  const page = await open(run.url);
  await phase(page, 'options');
  await page.locator('.footer').getByRole('button', { name: 'Cancel' }).click();
  expect(await exitCode(run.exited)).toBe(0);
}

/** A test that failed half-way leaves no setup behind to hold the single-instance guard. */
async function endLeftover(exited: Promise<unknown>): Promise<void> {
  if ((await exitCode(exited, 0)) === 'still running') endProgram('setup.exe');
}

describe('the page is the window\'s alone', () => {
  // Catches the real page shown in a frame of another local page (a decoy over an invisible
  // setup), that frame taking the bridge, or its attempt using up the address so that the real
  // window then cannot open.
  it('a page of another loopback origin that frames the address gets no page, and the window still opens', async () => {
    const run = await startWindowRun(SETUP);
    const bridgeRequests: string[] = [];
    const framedAnswers: number[] = [];
    let foreign: Server | undefined;
    try {
      const decoy = await foreignServer(
        `<!doctype html><title>decoy</title><iframe id="setup" src="${run.url}" style="opacity:0"></iframe><button>Win</button>`,
      );
      foreign = decoy.server;
      const other = await browser.newPage();
      other.on('websocket', (ws) => bridgeRequests.push(ws.url()));
      other.on('response', (r) => {
        if (r.url() === run.url) framedAnswers.push(r.status());
      });
      await other.goto(decoy.origin);
      // Long enough for a framed page to load and open its bridge (it tries at once).
      await other.waitForTimeout(3000);
      expect(framedAnswers.filter((status) => status === 200)).toEqual([]);
      const frame = other.frames().find((f) => f !== other.mainFrame());
      expect(frame, 'control: the decoy has its frame').toBeDefined();
      const inFrame = await frame!.evaluate(() => document.querySelector('main') !== null).catch(() => false);
      expect(inFrame, 'the setup page was shown in the frame').toBe(false);
      expect(bridgeRequests).toEqual([]);
      await other.close();

      await opensAndCancels(run);
    } finally {
      foreign?.close();
      await endLeftover(run.exited);
      run.dispose();
    }
  });

  // Catches the address opening the page anywhere else once the window has it (another profile,
  // another program that read the command line), a bridge for a browser without the cookie, the
  // code left in the window's history, and the window's own reload being refused.
  it('the address opened in another browser gets no page and no bridge, while the window reloads', async () => {
    const run = await startWindowRun(SETUP);
    const elsewhere = await browser.newContext();
    try {
      const page = await open(run.url);
      await phase(page, 'options');
      expect(page.url()).not.toContain('code=');
      const heading = await page.locator('main h1').innerText();

      const answer = await elsewhere.request.get(run.url, {
        headers: { 'sec-fetch-site': 'none', 'sec-fetch-dest': 'document', 'sec-fetch-mode': 'navigate' },
      });
      expect(answer.status()).toBe(403);
      expect(await answer.text()).toBe('');
      const stranger = await elsewhere.newPage();
      // The browser shows its own error page for an empty refusal.
      await stranger.goto(run.url).catch(() => null);
      expect(await stranger.locator('main').count()).toBe(0);
      // A page of the setup's own origin in that browser (made up here, the real one being
      // refused) still gets no bridge: it has no cookie.
      const probe = new URL('probe.html', run.url).href;
      await stranger.route(probe, (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>probe</title>' }));
      await stranger.goto(probe);
      expect(await tryBridge(stranger, bridgeOf(run.url))).toBe('refused');

      await page.reload();
      await phase(page, 'options');
      expect(await page.locator('main h1').innerText()).toBe(heading);
      await page.locator('.footer').getByRole('button', { name: 'Cancel' }).click();
      expect(await exitCode(run.exited)).toBe(0);
    } finally {
      await elsewhere.close();
      await endLeftover(run.exited);
      run.dispose();
    }
  });

  // Catches connections that another local program opens and never finishes keeping the page
  // out: with every place taken, the page's own connections must still get in.
  it('the window opens while 32 half-open connections are held', async () => {
    const run = await startWindowRun(SETUP);
    const held: Socket[] = [];
    try {
      const port = Number(new URL(run.url).port);
      for (let i = 0; i < 32; i++) {
        const socket = connect(port, '127.0.0.1');
        socket.on('error', () => {});
        await new Promise<void>((r) => socket.once('connect', () => r()));
        if (i % 2 === 1) socket.write('GET /');
        held.push(socket);
      }
      await opensAndCancels(run);
    } finally {
      for (const socket of held) socket.destroy();
      await endLeftover(run.exited);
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
