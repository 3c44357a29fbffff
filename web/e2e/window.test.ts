// End-to-end tests of the shipped pages inside the setup window: headless chromium against a
// stand-in window host on the bridge socket.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium, servePages } from './harness.mjs';
import { standInHost } from './standin-host.mjs';

let browser: Browser;
let server: Awaited<ReturnType<typeof servePages>>;

beforeAll(async () => {
  server = await servePages();
  browser = await launchChromium();
});
const opened: Page[] = [];
afterEach(async () => {
  server.onBridge(null as never);
  await Promise.all(opened.splice(0).map((p) => (p.isClosed() ? null : p.close())));
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

type Host = ReturnType<typeof standInHost>;

const report = (p: Record<string, unknown> = {}) => ({
  mode: 'install', product: 'QORA', version: '9.1.0', installed: null, dir: 'D:\\Apps\\QORA', size: 2048,
  shortcuts: { desktop: true, startMenu: true, startup: false, startMinimized: true },
  passive: false, ready: true, extensionUrl: null, updateFrom: null, fullSetupUrl: null, ...p,
});

/**
 * Opens the shipped page with `host` on the bridge in a window of its own, opened by script like
 * the program's app window, so that the page can close it; the viewport is the content area.
 */
async function open(host: Host, viewport = { width: 720, height: 480 }, query = '') {
  server.onBridge(host.handler);
  const opener = await browser.newPage({ viewport });
  opened.push(opener);
  const [page] = await Promise.all([
    opener.waitForEvent('popup'),
    opener.evaluate((url) => window.open(url, '_blank', 'popup'), `${server.base}installer.html${query}`),
  ]);
  opened.push(page);
  await page.waitForLoadState();
  return page;
}

const phase = (page: Page, name: string) =>
  page.waitForFunction((n) => document.querySelector('main')?.dataset.phase === n, name, { polling: 50, timeout: 10_000 });
const heading = (page: Page) => page.locator('main h1').innerText();
const mainButton = (page: Page) => page.locator('.footer .btn.large');
const cmds = (host: Host) => host.requests.map((r: { cmd: string }) => r.cmd).filter((c: string) => c !== 'window_show');

describe('inside the setup window', () => {
  it('shows the window after painting and drives a run over the bridge, then closes on the host\'s notice', async () => {
    const host = standInHost({
      setup_state: () => report({ installed: { version: '9.0.2', dir: 'D:\\Apps\\QORA' }, shortcuts: { desktop: true, startMenu: false, startup: true, startMinimized: true } }),
      setup_check_folder: () => null,
      setup_running: () => [],
      setup_install: async (args, ctx) => {
        ctx.send(args.onEvent, { event: 'stage', data: { stage: 'closingApp' } });
        ctx.send(args.onEvent, { event: 'stage', data: { stage: 'copying' } });
        ctx.send(args.onEvent, { event: 'files', data: { done: 1024, total: 2048, file: 'a/b.txt' } });
        await new Promise((r) => setTimeout(r, 400));
        ctx.send(args.onEvent, { event: 'stage', data: { stage: 'finishing' } });
        return { dir: 'D:\\Apps\\QORA', warnings: ['The desktop shortcut could not be created.'] };
      },
    });
    const page = await open(host);
    await phase(page, 'options');
    expect(await heading(page)).toBe('Update to 9.1.0');
    expect(await page.title()).toBe('QORA Setup');
    expect(await page.locator('.titlebar').count()).toBe(1);
    await page.locator('.switch-row', { hasText: 'Open when finished' }).click();
    await mainButton(page).click();
    await phase(page, 'working');
    await page.waitForFunction(() => document.querySelector('.detail-line')?.textContent === 'a\\b.txt  ·  1.0 KB of 2.0 KB', null, { polling: 50 });
    expect(await page.locator('.percent').innerText()).toBe('47%');
    await phase(page, 'done');
    expect(await page.getByRole('status').innerText()).toBe(
      'Installed, but some shortcuts are missing.\nThe desktop shortcut could not be created.\nRun the setup again to retry them.',
    );
    const closed = new Promise<void>((r) => page.once('close', () => r()));
    await page.getByRole('button', { name: 'Finish' }).click();
    await closed;
    expect(cmds(host)).toEqual(['window_info', 'setup_state', 'setup_check_folder', 'setup_running', 'setup_install', 'setup_exit']);
    expect(host.requests.filter((r: { cmd: string }) => r.cmd === 'window_show')).toHaveLength(1);
    expect(host.requests.find((r: { cmd: string }) => r.cmd === 'setup_install')!.args).toEqual({
      request: { desktop: true, startMenu: false, startup: true, startMinimized: true, launch: false, extension: false },
      onEvent: { channel: 1 },
    });
  });

  // A reload during a run must neither lose the run's screen nor start a second run.
  it('shows a run in progress again after a reload, with its kept events, and finishes it', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => { release = r; });
    const host = standInHost({
      setup_state: () => report(),
      setup_check_folder: () => null,
      setup_running: () => [],
      setup_install: async (args, ctx) => {
        ctx.send(args.onEvent, { event: 'stage', data: { stage: 'copying' } });
        ctx.send(args.onEvent, { event: 'files', data: { done: 512, total: 2048, file: 'x/first.bin' } });
        ctx.send(args.onEvent, { event: 'files', data: { done: 1536, total: 2048, file: 'x/second.bin' } });
        await gate;
        ctx.send(args.onEvent, { event: 'stage', data: { stage: 'registering' } });
        await new Promise((r) => setTimeout(r, 300));
        return { dir: 'D:\\Apps\\QORA', warnings: [] };
      },
      setup_launch: () => null,
    });
    const page = await open(host);
    await phase(page, 'options');
    await page.locator('.switch-row', { hasText: 'Desktop shortcut' }).click();
    await mainButton(page).click();
    await page.waitForFunction(() => document.querySelector('.detail-line')?.textContent?.startsWith('x\\second.bin'), null, { polling: 50 });

    const dialogs: string[] = [];
    page.on('dialog', (d) => {
      dialogs.push(d.type());
      void d.accept();
    });
    await page.reload();
    expect(dialogs).toEqual(['beforeunload']);
    await phase(page, 'working');
    await page.waitForFunction(() => document.querySelector('.detail-line')?.textContent === 'x\\second.bin  ·  1.5 KB of 2.0 KB', null, { polling: 50 });
    expect(await heading(page)).toBe('Installing…');
    expect(await page.locator('.percent').innerText()).toBe('68%');
    expect(await page.locator('.step.active').innerText()).toBe('Copying files');

    const closed = new Promise<void>((r) => page.once('close', () => r()));
    release();
    await page.waitForFunction(() => document.querySelector('.step.active')?.textContent === 'Adding it to Installed apps', null, { polling: 50 });
    await closed;
    expect(cmds(host)).toEqual([
      'window_info', 'setup_state', 'setup_check_folder', 'setup_running', 'setup_install',
      'window_info', 'setup_state', 'window_attach', 'setup_launch', 'setup_exit',
    ]);
    expect(host.requests.find((r: { cmd: string }) => r.cmd === 'setup_install')!.args.request).toEqual({
      desktop: false, startMenu: true, startup: false, startMinimized: true, launch: true, extension: false,
    });
  });

  it('in an app window, draws no title bar and grows the window to a 720 x 480 content area once', async () => {
    const host = standInHost({ setup_state: () => report() }, { appWindow: true });
    server.onBridge(host.handler);
    const page = await browser.newPage({ viewport: { width: 704, height: 441 } });
    opened.push(page);
    await page.addInitScript(() => {
      const calls: number[][] = [];
      (window as unknown as { resizes: number[][] }).resizes = calls;
      window.resizeBy = (x: number, y: number) => { calls.push([x, y]); };
    });
    await page.goto(`${server.base}installer.html`);
    await phase(page, 'options');
    expect(await page.locator('.titlebar').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { resizes: number[][] }).resizes)).toEqual([[16, 39]]);
    const body = await page.locator('.body').boundingBox();
    expect(body).toEqual({ x: 0, y: 0, width: 704, height: 441 });
  });

  // Each row is a damaged message that once left a spinner running, a blank screen or "[object Object]".
  it.each([
    {
      name: 'a missing state report',
      commands: { setup_state: () => null },
      heading: 'Setup could not start',
      text: 'Setup sent a state report that could not be read.',
    },
    {
      name: 'a state report without its shortcuts',
      commands: { setup_state: () => ({ ...report(), shortcuts: undefined }) },
      heading: 'Setup could not start',
      text: 'Setup sent a state report that could not be read.',
    },
    {
      name: 'a failed run whose error object has no message',
      commands: {
        setup_state: () => report(),
        setup_check_folder: () => null,
        setup_running: () => [],
        setup_install: async (args: any, ctx: any) => {
          ctx.send(args.onEvent, '{"event":"stage","data":{"stage":"copying"}}');
          ctx.send(args.onEvent, { event: 'files', data: { done: 1024, total: 2048 } });
          await new Promise((r) => setTimeout(r, 600));
          throw { code: 5 };
        },
      },
      detail: '  ·  1.0 KB of 2.0 KB',
      heading: 'Setup could not finish',
      text: 'The setup gave no reason.',
    },
  ])('ends $name on the error screen', async ({ commands, detail, heading: want, text }) => {
    const page = await open(standInHost(commands));
    if (detail) {
      await phase(page, 'options');
      await mainButton(page).click();
      await page.waitForFunction((d) => document.querySelector('.detail-line')?.textContent === d, detail, { polling: 50 });
      expect(await page.locator('.step.active').innerText()).toBe('Copying files');
    }
    await phase(page, 'error');
    expect(await heading(page)).toBe(want);
    expect(await page.locator('.error-text').innerText()).toBe(text);
  });

  it('says at once that the connection was lost, and offers only to close', async () => {
    const host = standInHost({ setup_state: () => report() });
    const page = await open(host);
    await phase(page, 'options');
    host.drop();
    await phase(page, 'error');
    expect(await page.locator('.error-text').innerText()).toBe('The connection to the setup window was lost.');
    expect(await page.getByRole('button', { name: 'Try again' }).count()).toBe(0);
    const closed = new Promise<void>((r) => page.once('close', () => r()));
    await page.locator('.footer').getByRole('button', { name: 'Close' }).click();
    await closed;
  });

  // The folder error used to push the footer out of the window, and "Try again" used to stay on the error screen.
  it('after a failed run, shows a folder check that now fails on the options screen, inside the window', async () => {
    let checks = 0;
    const host = standInHost({
      setup_state: () => report(),
      setup_check_folder: () => {
        if (++checks > 1) {
          throw 'Setup cannot install into D:\\Apps\\QORA: the folder holds files of another program. Choose an empty folder or the folder of an earlier install, then run the setup again. (os error 183)';
        }
        return null;
      },
      setup_running: () => [],
      setup_install: () => { throw 'Could not replace QORA.exe: Access is denied. (os error 5)'; },
    });
    const page = await open(host);
    await phase(page, 'options');
    await mainButton(page).click();
    await phase(page, 'error');
    await page.getByRole('button', { name: 'Try again' }).click();
    await phase(page, 'options');
    const error = page.locator('.field-error');
    expect(await error.innerText()).toMatch(/^Setup cannot install into D:\\Apps\\QORA: /);
    expect((await error.boundingBox())!.height).toBeGreaterThan(25);
    const layout = await page.evaluate(() => {
      const main = document.querySelector('main')!;
      const options = document.querySelector('.options-body')!;
      return {
        footerBelowContent: Math.round(document.querySelector('.footer')!.getBoundingClientRect().bottom -
          (main.getBoundingClientRect().bottom - parseFloat(getComputedStyle(main).paddingBottom))),
        optionsScroll: options.scrollHeight > options.clientHeight,
        page: document.scrollingElement!.scrollHeight,
        scrolled: document.scrollingElement!.scrollTop,
      };
    });
    expect(layout.footerBelowContent).toBeLessThanOrEqual(0);
    expect(layout).toMatchObject({ optionsScroll: true, page: 480, scrolled: 0 });
    expect(await mainButton(page).isVisible()).toBe(true);
  });

  it('breaks a long path only after a backslash', async () => {
    const dir = 'D:\\Programme\\SehrLangerOrdnername\\NordvaleAnwendungen\\VelmoraInstallation\\Version9';
    const page = await open(standInHost({
      setup_state: () => report({ mode: 'uninstall', dir, installed: { version: '9.1.0', dir } }),
      setup_running: () => [],
    }));
    await phase(page, 'options');
    expect(await page.title()).toBe('Uninstall QORA');
    const lines = await page.locator('main .lead .mono').evaluate((el) => {
      // Groups the path's characters by the line they were laid out on.
      const rows = new Map<number, string>();
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const range = document.createRange();
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (let i = 0; i < node.textContent!.length; i++) {
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const top = Math.round(range.getBoundingClientRect().top);
          rows.set(top, (rows.get(top) ?? '') + node.textContent![i]);
        }
      }
      return [...rows.values()];
    });
    expect(lines.join('')).toBe(dir);
    expect(lines.length).toBeGreaterThan(1);
    for (const line of lines.slice(0, -1)) expect(line.endsWith('\\')).toBe(true);
  });

  it('carries the page icon and the window colour, and ignores ?demo= in the shipped pages', async () => {
    const page = await open(standInHost({ setup_state: () => report() }), undefined, '?demo=install');
    await phase(page, 'options');
    expect(await page.evaluate(() => 'setupDemo' in window)).toBe(false);
    expect(await page.locator('meta[name="theme-color"]').getAttribute('content')).toBe('#0a0c12');
    const icon = await page.evaluate(async () => {
      const link = document.querySelector<HTMLLinkElement>('link[rel="icon"]')!;
      const res = await fetch(link.href);
      return { type: res.headers.get('content-type'), svg: (await res.text()).startsWith('<svg') };
    });
    expect(icon).toEqual({ type: 'image/svg+xml', svg: true });
  });

  it('shows the unavailable screen when no window host answers', async () => {
    const page = await browser.newPage({ viewport: { width: 720, height: 480 } });
    opened.push(page);
    await page.goto(`${server.base}installer.html`);
    await phase(page, 'unavailable');
    expect(await heading(page)).toBe('Nothing to install');
    expect(await page.locator('main .lead').innerText()).toBe('Open this page inside the setup, or add ?demo=install to preview it.');
    expect(await page.evaluate(() => document.documentElement.classList.contains('opaque'))).toBe(true);
  });
});
