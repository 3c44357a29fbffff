// Accessibility of every screen of the shipped pages, against a stand-in window host: axe-core
// with the WCAG 2.1 A and AA rules, forced colours, the 200 % view (360 x 240), the accessibility
// tree, the texts that reach live regions, and keyboard-only runs whose focus follows each screen.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { auditScreen, expectUsable, focusInfo, forcedColorsView, liveTexts, recordLiveRegions, settle } from './a11y.mjs';
import { launchChromium, servePages } from './harness.mjs';
import { standInHost } from './standin-host.mjs';

let browser: Browser;
let server: Awaited<ReturnType<typeof servePages>>;

beforeAll(async () => {
  server = await servePages();
  browser = await launchChromium({ scrollbars: true });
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
  mode: 'install', product: 'QORA', version: '9.1.0', installed: null, dir: 'C:\\Users\\Ada\\AppData\\Local\\Nordvale\\Velmora',
  size: 59_768_832, shortcuts: { desktop: true, startMenu: true, startup: false, startMinimized: true },
  passive: false, ready: true, extensionUrl: 'https://example.invalid/qora-passwords', updateFrom: null, fullSetupUrl: null, ...p,
});

async function open(host: Host) {
  server.onBridge(host.handler);
  const page = await browser.newPage({ viewport: { width: 720, height: 480 }, reducedMotion: 'reduce' });
  opened.push(page);
  await page.goto(`${server.base}installer.html`);
  return page;
}

const phase = (page: Page, name: string) =>
  page.waitForFunction((n) => document.querySelector('main')?.dataset.phase === n, name, { polling: 50, timeout: 10_000 });
const MAIN = '.footer .btn.large';

/** The shown screen's switches as the accessibility tree has them: name and checked state. */
const switchStates = (page: Page) =>
  page.getByRole('switch').evaluateAll((els) => els.map((e) => `${e.getAttribute('aria-label')}=${e.getAttribute('aria-checked')}`));

describe('install screens', () => {
  // Catches any screen of an install that fails a WCAG 2.1 A/AA rule, loses a state in forced
  // colours, or hides its main button at 200 %; and a done screen whose warnings cannot be
  // scrolled by keyboard or whose result never reaches a live region.
  it('options, folder error, running dialog, working and done with warnings', async () => {
    let checks = 0;
    let release!: () => void;
    const gate = new Promise<void>((r) => { release = r; });
    const warnings = Array.from({ length: 6 }, (_, i) => `The ${['desktop', 'Start menu', 'start-up'][i % 3]} shortcut could not be created: Access is denied. (os error 5)`);
    const host = standInHost({
      setup_state: () => report(),
      setup_check_folder: () => {
        if (checks++ === 0) throw new Error('Choose a full folder path, not a drive root.');
        return null;
      },
      setup_running: () => ['QORA.exe'],
      setup_install: async (args, ctx) => {
        ctx.send(args.onEvent, { event: 'stage', data: { stage: 'copying' } });
        ctx.send(args.onEvent, { event: 'files', data: { done: 20_000_000, total: 59_768_832, file: 'tools/savekeeper.exe' } });
        await gate;
        return { dir: report().dir, warnings };
      },
    });
    const page = await open(host);
    await phase(page, 'options');
    expect(await focusInfo(page)).toMatchObject({ heading: true, text: 'Install QORA' });
    const tree = await page.locator('main').ariaSnapshot();
    expect(tree).toContain('- heading "Install QORA" [level=1]');
    expect(tree).toContain('- switch "Desktop shortcut" [checked]');
    expect(tree).toContain('- switch "Start with Windows"');
    // The start-mode chip follows its own switch.
    expect(tree.indexOf('\'button "At sign-in: minimized. Click to switch." [disabled]\': Minimized'))
      .toBeGreaterThan(tree.indexOf('- switch "Start with Windows"'));
    expect(tree).toContain('- button "Browser extension" [pressed]');
    expect(await switchStates(page)).toEqual(['Desktop shortcut=true', 'Start menu=true', 'Start with Windows=false', 'Open when finished=true']);
    expectUsable('options', await auditScreen(page, { mainButton: MAIN }));
    await recordLiveRegions(page);

    await page.locator('.switch-row', { hasText: 'Open when finished' }).click();
    await page.locator(MAIN).click();
    await page.locator('.field-error').waitFor();
    expect(await page.getByRole('alert').innerText()).toBe('Choose a full folder path, not a drive root.');
    expectUsable('folder error', await auditScreen(page, { mainButton: MAIN }));

    await page.locator(MAIN).click();
    const dialog = page.getByRole('alertdialog', { name: 'QORA is running' });
    await dialog.waitFor();
    expect(await dialog.ariaSnapshot()).toContain('- button "Close it and continue"');
    const dialogAudit = await auditScreen(page, { mainButton: '.dialog .btn.primary' });
    expectUsable('running dialog', dialogAudit);
    expect(dialogAudit.forced.dialog).not.toBeNull();

    await dialog.getByRole('button', { name: 'Close it and continue' }).click();
    await phase(page, 'working');
    await page.waitForFunction(() => document.querySelector('.detail-line')?.textContent?.startsWith('tools\\savekeeper.exe'));
    expect(await focusInfo(page)).toMatchObject({ heading: true, text: 'Installing…' });
    const progress = page.getByRole('progressbar', { name: 'Progress' });
    expect(`${await progress.getAttribute('aria-valuenow')}%`).toBe(await page.locator('.percent').innerText());
    // Each step says whether it is done, under way or still to come.
    expect(await page.getByRole('list').ariaSnapshot()).toBe([
      '- list:',
      '  - listitem:',
      '    - img "Done"',
      '    - text: Getting ready',
      '  - listitem:',
      '    - img "In progress"',
      '    - text: Copying files',
      ...['Adding it to Installed apps', 'Setting up shortcuts', 'Finishing up'].flatMap((t) => ['  - listitem:', '    - img "Not started"', `    - text: ${t}`]),
    ].join('\n'));
    const working = await auditScreen(page);
    expectUsable('working', working, { main: false });
    expect(working.forced.progress).not.toBeNull();

    release();
    await phase(page, 'done');
    expect(await focusInfo(page)).toMatchObject({ heading: true, text: "You're all set" });
    expectUsable('done with warnings', await auditScreen(page, { mainButton: MAIN }));
    const live = await liveTexts(page);
    expect(live.announced).toContain(
      `You're all set. QORA 9.1.0 is ready in ${report().dir} Installed, but some shortcuts are missing. ${warnings.join(' ')} Run the setup again to retry them.`,
    );
    // The warnings box scrolls with a drawn bar, and the keyboard reaches and scrolls it.
    const box = page.getByRole('status', { name: 'Missing shortcuts' });
    const bar = await box.evaluate((el) => ({
      gutter: (el as HTMLElement).offsetWidth - el.clientWidth - 2, overflow: el.scrollHeight > el.clientHeight,
    }));
    expect(bar.overflow).toBe(true);
    expect(bar.gutter).toBeGreaterThanOrEqual(10);
    await page.locator('main h1').focus();
    await page.keyboard.press('Tab');
    expect(await box.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('End');
    await expect.poll(() => box.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
  });

  // Catches an update setup's screens failing a rule: over its own version (the update offered),
  // and over another version, where the full setup's link is the way on and Close the only button.
  it('update setup: over its version, and over another with the full setup\'s link', async () => {
    const url = 'https://downloads.example.com/qora/QORA-Setup-9.1.0.exe';
    const update = (installed: string) => report({
      installed: { version: installed, dir: report().dir }, updateFrom: '9.0.2', fullSetupUrl: url,
    });
    const applies = await open(standInHost({ setup_state: () => update('9.0.2') }));
    await phase(applies, 'options');
    expect(await focusInfo(applies)).toMatchObject({ heading: true, text: 'Update QORA 9.0.2 to 9.1.0' });
    expect(await applies.locator(MAIN).innerText()).toBe('Update');
    expectUsable('update options', await auditScreen(applies, { mainButton: MAIN }));

    const other = await open(standInHost({ setup_state: () => update('8.4.0') }));
    await phase(other, 'options');
    expect(await focusInfo(other)).toMatchObject({ heading: true, text: 'This update is for version 9.0.2' });
    const tree = await other.locator('main').ariaSnapshot();
    expect(tree).toContain(`- link "${url}"`);
    expect(await other.locator(MAIN).innerText()).toBe('Close');
    expectUsable('update over another version', await auditScreen(other, { mainButton: MAIN }));
    // The keyboard reaches the link, then Close.
    await other.locator('main h1').focus();
    await other.keyboard.press('Tab');
    expect(await other.evaluate(() => document.activeElement?.getAttribute('href'))).toBe(url);
    await other.keyboard.press('Tab');
    expect(await other.evaluate(() => document.activeElement?.textContent)).toBe('Close');
  });

  // Catches an error screen that fails a rule, does not read out its reason, or whose long reason
  // cannot be reached by keyboard.
  it('error screen: the reason is announced and keyboard-scrollable', async () => {
    const reason = Array.from({ length: 12 }, (_, i) => `C:\\Users\\Ada\\AppData\\Local\\Nordvale\\Velmora\\part${i}.bin could not be replaced.`).join('\n');
    const host = standInHost({
      setup_state: () => report(),
      setup_check_folder: () => null,
      setup_running: () => [],
      setup_install: () => { throw new Error(reason); },
    });
    const page = await open(host);
    await phase(page, 'options');
    await recordLiveRegions(page);
    await page.locator(MAIN).click();
    await phase(page, 'error');
    expect(await focusInfo(page)).toMatchObject({ heading: true, text: 'Setup could not finish' });
    expect((await liveTexts(page)).announced).toContain(`Setup could not finish. ${reason}`);
    expectUsable('error', await auditScreen(page, { mainButton: MAIN }));
    const region = page.getByRole('region', { name: 'Error details' });
    expect(await region.innerText()).toBe(reason);
    await page.locator('main h1').focus();
    await page.keyboard.press('Tab');
    expect(await region.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('PageDown');
    await expect.poll(() => region.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
  });
});

describe('in a browser tab', () => {
  // Catches a closing notice that fails a rule, leaves the focus on the page's body, or is never
  // announced: in a tab the page cannot close itself, so this notice is the last thing the user hears.
  it('the closing notice after Close', async () => {
    const host = standInHost({ setup_state: () => report(), setup_running: () => [] }, { tab: true });
    const page = await open(host);
    await phase(page, 'options');
    expect(await page.getByRole('button', { name: 'Minimize', exact: true }).count()).toBe(0);
    await recordLiveRegions(page);
    await page.getByRole('button', { name: 'Close' }).click();
    await phase(page, 'ended');
    expect(await focusInfo(page)).toMatchObject({ heading: true, text: 'Setup has ended' });
    expect((await liveTexts(page)).announced).toContain('Setup has ended. You can close this browser tab now.');
    expectUsable('tab closing notice', await auditScreen(page), { main: false });
  });
});

describe('keyboard only', () => {
  // Catches focus that falls to the page's body after a screen change (it must be on the new
  // heading), a done screen that is not read out, or a run that needs the mouse.
  it('installs with Tab and Enter, the focus on each new screen\'s heading, and ends on the done screen', async () => {
    const host = standInHost({
      setup_state: () => report({ extensionUrl: null }),
      setup_check_folder: () => null,
      setup_running: () => [],
      setup_install: async (args, ctx) => {
        ctx.send(args.onEvent, { event: 'stage', data: { stage: 'copying' } });
        await new Promise((r) => setTimeout(r, 600));
        return { dir: report().dir, warnings: [] };
      },
    });
    const page = await open(host);
    await phase(page, 'options');
    await recordLiveRegions(page);
    const seen: string[] = [];
    // Tab order of the options screen: each switch, the start-mode chip after its own switch.
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      seen.push(await page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent ?? ''));
    }
    expect(seen).toEqual(['Desktop shortcut', 'Start menu', 'Start with Windows', 'Open when finished', 'Cancel', 'Install']);
    for (let i = 0; i < 3; i++) await page.keyboard.press('Shift+Tab');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Start with Windows');
    // "Start with Windows" on, then its chip follows it in Tab order.
    await page.keyboard.press('Space');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Minimized');
    await page.keyboard.press('Tab'); // Open when finished
    await page.keyboard.press('Space');
    expect(await switchStates(page)).toEqual(['Desktop shortcut=true', 'Start menu=true', 'Start with Windows=true', 'Open when finished=false']);
    await page.keyboard.press('Tab'); // Cancel
    await page.keyboard.press('Tab'); // Install
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Install');
    await page.keyboard.press('Enter');
    await phase(page, 'working');
    expect(await focusInfo(page)).toMatchObject({ heading: true, text: 'Installing…' });
    await phase(page, 'done');
    expect(await focusInfo(page)).toMatchObject({ heading: true, text: "You're all set" });
    expect((await liveTexts(page)).announced).toContain(`You're all set. QORA 9.1.0 is ready in ${report().dir}`);
    expectUsable('done', await auditScreen(page, { mainButton: MAIN }));
    expect(host.requests.find((r: { cmd: string }) => r.cmd === 'setup_install')!.args.request).toMatchObject({ startup: true, startMinimized: true });
  });

  // Catches an uninstall screen that fails a rule, a hint that its switch does not describe, or
  // focus that stays behind on a screen change.
  it('uninstalls with the keyboard: options, working and done', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => { release = r; });
    const host = standInHost({
      setup_state: () => report({ mode: 'uninstall', installed: { version: '9.1.0', dir: report().dir }, extensionUrl: null }),
      setup_running: () => ['QORA.exe'],
      setup_uninstall: async (args, ctx) => {
        ctx.send(args.onEvent, { event: 'stage', data: { stage: 'removingFiles' } });
        await gate;
        return null;
      },
    });
    const page = await open(host);
    await phase(page, 'options');
    await page.locator('.open-notice').waitFor();
    expect(await focusInfo(page)).toMatchObject({ heading: true, text: 'Uninstall QORA?' });
    const sw = page.getByRole('switch', { name: 'Also remove my settings and data' });
    expect(await sw.evaluate((el) => (el as unknown as { ariaDescribedByElements: Element[] }).ariaDescribedByElements?.map((d) => d.textContent)
      ?? [document.getElementById(el.getAttribute('aria-describedby')!)?.textContent])).toEqual([
      'Settings, sign-in, Game Saves setup and restore safety copies, caches. Your Game Saves backups are always kept.',
    ]);
    expectUsable('uninstall options', await auditScreen(page, { mainButton: MAIN }));
    await recordLiveRegions(page);
    await page.locator('main h1').focus();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space');
    expect(await sw.getAttribute('aria-checked')).toBe('true');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Uninstall');
    await page.keyboard.press('Enter');
    await phase(page, 'working');
    expect(await focusInfo(page)).toMatchObject({ heading: true, text: 'Uninstalling…' });
    expectUsable('uninstall working', await auditScreen(page), { main: false });
    release();
    await phase(page, 'done');
    expect(await focusInfo(page)).toMatchObject({ heading: true, text: 'QORA was removed' });
    expect((await liveTexts(page)).announced).toContain('QORA was removed. Its settings and data were removed too.');
    expectUsable('uninstall done', await auditScreen(page, { mainButton: MAIN }));
    await page.keyboard.press('Enter');
    await expect.poll(() => host.requests.some((r: { cmd: string }) => r.cmd === 'setup_exit')).toBe(true);
    expect(host.requests.find((r: { cmd: string }) => r.cmd === 'setup_uninstall')!.args.request).toEqual({ removeData: true });
  });
});

describe('motion and forced colours', () => {
  // Catches a logo that goes on moving after the user turns on reduced motion with the page open.
  it('stops the logo when reduced motion is chosen while the page is open', async () => {
    const host = standInHost({ setup_state: () => report() });
    server.onBridge(host.handler);
    const page = await browser.newPage({ viewport: { width: 720, height: 480 }, reducedMotion: 'no-preference' });
    opened.push(page);
    await page.goto(`${server.base}installer.html`);
    await phase(page, 'options');
    const count = () => page.evaluate(() => document.querySelector('.brand .logo')!.getAnimations({ subtree: true }).length);
    expect(await count()).toBeGreaterThan(0);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await settle(page);
    expect(await count()).toBe(0);
  });

  // Catches switches whose on and off look alike in forced colours (the on fill and the knob are
  // dropped with the gradients), read as a user sees them: the track colour and knob place.
  it('draws each switch state apart in forced colours, also after a switch changes', async () => {
    const host = standInHost({ setup_state: () => report() });
    const page = await open(host);
    await phase(page, 'options');
    await page.emulateMedia({ forcedColors: 'active' });
    await settle(page);
    const before = await forcedColorsView(page);
    await page.getByRole('switch', { name: 'Desktop shortcut' }).click();
    await settle(page);
    const after = await forcedColorsView(page);
    const desktop = (v: typeof before) => v.switches.find((s) => s.name === 'Desktop shortcut')!;
    const startup = before.switches.find((s) => s.name === 'Start with Windows')!;
    expect(desktop(before).on).toBe(true);
    expect(desktop(after).on).toBe(false);
    expect(desktop(after).track).toBe(startup.track);
    expect(desktop(after).knobLeft).toBe(startup.knobLeft);
    expect(desktop(before).track).not.toBe(startup.track);
    expect(desktop(before).knobLeft! - startup.knobLeft!).toBe(18);
    // The off switch's edge is drawn in the text colour, not dropped.
    expect(startup.border).not.toBe(startup.track);
  });
});
